#pragma once

#include "Platform/Export.h"

#include <cstddef>
#include <iosfwd>
#include <memory>

/// An owned array of bytes. It either holds no data or holds a block, possibly of length zero.
///
/// Null bytes and a buffer without data are ignored as a source: assigning or appending them
/// changes nothing, and nothing equals them. A source may lie within the buffer itself. Nothing
/// throws: without memory, replacing the bytes leaves no data and appending changes nothing.
class TORVIK_EXPORT ByteBuffer {
public:
    /// What Find answers when there is no such byte.
    static constexpr unsigned long kNotFound = ~0UL;

    ByteBuffer();
    /// Copies the text with its terminator.
    explicit ByteBuffer(const unsigned char* text);
    ByteBuffer(const ByteBuffer& other);
    virtual ~ByteBuffer();

    void SetData(const unsigned char* bytes, unsigned long count);
    void ConcatData(const unsigned char* bytes, unsigned long count);
    /// Replaces the bytes with `count` bytes of 0xCC.
    void SetLength(unsigned long count);
    /// Sets every byte to `byte`.
    void ForceData(unsigned char byte);
    void Clear();

    /// The bytes; null when the buffer holds no data.
    unsigned char* GetData() const;
    operator const unsigned char*() const;
    unsigned long GetLength() const;

    /// The byte at `position`; 0 when out of range.
    unsigned char GetAt(unsigned long position) const;
    /// Stores the byte; false when out of range.
    bool SetAt(unsigned long position, unsigned char byte);
    /// The byte at `position`, which must be in range.
    unsigned char& operator[](const unsigned long& position);
    /// The position of the first `byte` at or after `start`, or kNotFound.
    unsigned long Find(unsigned char byte, unsigned long start) const;

    ByteBuffer& operator=(const ByteBuffer& other);
    /// Copies the text with its terminator.
    ByteBuffer& operator=(const unsigned char* text);
    ByteBuffer& operator=(unsigned char byte);

    ByteBuffer& operator+=(const ByteBuffer& other);
    /// Appends the text without its terminator.
    ByteBuffer& operator+=(const unsigned char* text);
    ByteBuffer& operator+=(unsigned char byte);

    bool Equals(const unsigned char* bytes, unsigned long count) const;
    bool operator==(const ByteBuffer& other) const;
    /// Compares with the text without its terminator, so a buffer made from a text differs from it.
    bool operator==(const unsigned char* text) const;

    /// A number for the owner's own use. Copies do not carry it.
    void SetIndex(int value);
    int GetIndex() const;

private:
    int index = 0;
    std::size_t length = 0;
    std::unique_ptr<unsigned char[]> data;
};

/// Writes "Length=2 Data=0a ff ", or "null" for a buffer without data.
TORVIK_EXPORT std::ostream& operator<<(std::ostream& stream, const ByteBuffer& buffer);
