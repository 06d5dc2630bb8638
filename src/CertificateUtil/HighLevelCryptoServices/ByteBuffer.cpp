#include "CertificateUtil/HighLevelCryptoServices/ByteBuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <ostream>

namespace {

constexpr unsigned char kFiller = 0xCC;
constexpr std::size_t kMaxLength = PTRDIFF_MAX;

/// A block for `first` + `second` bytes; null when there is no memory or no such size.
std::unique_ptr<unsigned char[]> allocate(std::size_t first, std::size_t second = 0)
{
    if (first > kMaxLength || second > kMaxLength - first) {
        return nullptr;
    }
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[first + second]);
}

std::size_t textLength(const unsigned char* text)
{
    return text ? std::strlen(reinterpret_cast<const char*>(text)) : 0;
}

} // namespace

ByteBuffer::ByteBuffer() = default;

ByteBuffer::ByteBuffer(const unsigned char* text)
{
    *this = text;
}

ByteBuffer::ByteBuffer(const ByteBuffer& other)
{
    *this = other;
}

ByteBuffer::~ByteBuffer() = default;

void ByteBuffer::SetData(const unsigned char* bytes, unsigned long count)
{
    if (!bytes) {
        return;
    }
    // The old block goes last: the bytes may lie in it.
    auto block = allocate(count);
    length = block ? count : 0;
    std::copy_n(bytes, length, block.get());
    data = std::move(block);
}

void ByteBuffer::ConcatData(const unsigned char* bytes, unsigned long count)
{
    if (!bytes) {
        return;
    }
    if (auto block = allocate(length, count)) {
        std::copy_n(bytes, count, std::copy_n(data.get(), length, block.get()));
        length += count;
        data = std::move(block);
    }
}

void ByteBuffer::SetLength(unsigned long count)
{
    data = allocate(count);
    length = data ? count : 0;
    ForceData(kFiller);
}

void ByteBuffer::ForceData(unsigned char byte)
{
    std::fill_n(data.get(), length, byte);
}

void ByteBuffer::Clear()
{
    data.reset();
    length = 0;
}

unsigned char* ByteBuffer::GetData() const
{
    return data.get();
}

ByteBuffer::operator const unsigned char*() const
{
    return data.get();
}

unsigned long ByteBuffer::GetLength() const
{
    return length;
}

unsigned char ByteBuffer::GetAt(unsigned long position) const
{
    return position < length ? data[position] : 0;
}

bool ByteBuffer::SetAt(unsigned long position, unsigned char byte)
{
    if (position >= length) {
        return false;
    }
    data[position] = byte;
    return true;
}

unsigned char& ByteBuffer::operator[](const unsigned long& position)
{
    return data[position];
}

unsigned long ByteBuffer::Find(unsigned char byte, unsigned long start) const
{
    for (unsigned long position = start; position < length; ++position) {
        if (data[position] == byte) {
            return position;
        }
    }
    return kNotFound;
}

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other)
{
    if (this != &other) {
        SetData(other.data.get(), other.length);
    }
    return *this;
}

ByteBuffer& ByteBuffer::operator=(const unsigned char* text)
{
    SetData(text, textLength(text) + 1);
    return *this;
}

ByteBuffer& ByteBuffer::operator=(unsigned char byte)
{
    SetData(&byte, 1);
    return *this;
}

ByteBuffer& ByteBuffer::operator+=(const ByteBuffer& other)
{
    ConcatData(other.data.get(), other.length);
    return *this;
}

ByteBuffer& ByteBuffer::operator+=(const unsigned char* text)
{
    ConcatData(text, textLength(text));
    return *this;
}

ByteBuffer& ByteBuffer::operator+=(unsigned char byte)
{
    ConcatData(&byte, 1);
    return *this;
}

bool ByteBuffer::Equals(const unsigned char* bytes, unsigned long count) const
{
    return bytes && count == length && std::equal(bytes, bytes + count, data.get());
}

bool ByteBuffer::operator==(const ByteBuffer& other) const
{
    return Equals(other.data.get(), other.length);
}

bool ByteBuffer::operator==(const unsigned char* text) const
{
    return Equals(text, textLength(text));
}

void ByteBuffer::SetIndex(int value)
{
    index = value;
}

int ByteBuffer::GetIndex() const
{
    return index;
}

std::ostream& operator<<(std::ostream& stream, const ByteBuffer& buffer)
{
    if (!buffer.GetData()) {
        return stream << "null";
    }
    // Numbers are formatted here so that the stream's flags neither matter nor change.
    char text[40];
    std::snprintf(text, sizeof text, "Length=%lu Data=", buffer.GetLength());
    stream << text;
    for (unsigned long position = 0; position < buffer.GetLength(); ++position) {
        std::snprintf(text, sizeof text, "%02x ", buffer.GetAt(position));
        stream << text;
    }
    return stream;
}
