#pragma once

#include "Platform/Export.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

/// An open node of the configuration store: a file of "key: value" lines, or a folder that keeps
/// such lines in its file "conf". It has a position, so only one thread may use it at a time.
struct SysConfigHandle;

struct SysConfigValueInfo {
    char name[256];
    std::int32_t type; ///< Always 2, text.
};

// The functions that answer an int answer 0, or -1 for a failure or a null argument.
extern "C" {

/// Opens a node; null when that fails. A name that begins "SOFTWARE\Norvane\" lies in /etc/Norvane,
/// any other relative name in "QM_PATH", or in /etc/Quillmere when that is not set or the program
/// runs with more rights than its user.
TORVIK_EXPORT SysConfigHandle* SYS_ConfigOpen(const char* name);
TORVIK_EXPORT SysConfigHandle* SYS_ConfigOpen32bit64bit(const char* name);

/// As SYS_ConfigOpen, but null unless the value file is writable by its owner.
TORVIK_EXPORT SysConfigHandle* SYS_ConfigOpenForWrite(const char* name);
TORVIK_EXPORT SysConfigHandle* SYS_ConfigOpenForWrite32bit64bit(const char* name);

TORVIK_EXPORT int SYS_ConfigClose(SysConfigHandle* node);

/// Not supported: -1.
TORVIK_EXPORT int SYS_ConfigGetPath();

/// Finds the key's next line, wrapping once to the start, and copies the value, terminated and cut
/// to the capacity in *length. *length becomes the whole value's length. The buffer may be null.
TORVIK_EXPORT int SYS_ConfigSearchString(SysConfigHandle* node, const char* key, char* buffer,
                                         std::uint32_t* length);

/// As SYS_ConfigSearchString without wrapping: the key's first line, and each one after it.
TORVIK_EXPORT int SYS_ConfigSearchFirstString(SysConfigHandle* node, const char* key, char* buffer,
                                              std::uint32_t* length);
TORVIK_EXPORT int SYS_ConfigSearchNextString(SysConfigHandle* node, const char* key, char* buffer,
                                             std::uint32_t* length);

/// Finds the key as SYS_ConfigSearchString does and reads the value's first seven characters as a
/// decimal, hexadecimal ("0x") or octal ("0") number. Other text counts as 0.
TORVIK_EXPORT int SYS_ConfigSearchInt(SysConfigHandle* node, const char* key, std::int32_t* value);

/// Enumerate the names of the node's values; -1 at the end.
TORVIK_EXPORT int SYS_ConfigSearchFirstValue(SysConfigHandle* node, SysConfigValueInfo* info);
TORVIK_EXPORT int SYS_ConfigSearchNextValue(SysConfigHandle* node, SysConfigValueInfo* info);

/// Enumerate the node's children; -1 at the end. *length is the capacity on entry and the number
/// of bytes written on return. A name that fills the buffer has no terminator.
TORVIK_EXPORT int SYS_ConfigSearchFirstChild(SysConfigHandle* node, char* buffer,
                                             std::uint32_t* length);
TORVIK_EXPORT int SYS_ConfigSearchNextChild(SysConfigHandle* node, char* buffer,
                                            std::uint32_t* length);

/// Gives every line of the key the new value and moves to the start. -1, and the file stays as it
/// was, when the key is absent, the setting does not fit on one line or the file cannot be written.
TORVIK_EXPORT int SYS_ConfigUpdateString(SysConfigHandle* node, const char* key, const char* value);
TORVIK_EXPORT int SYS_ConfigUpdateInt(SysConfigHandle* node, const char* key, std::int32_t value);

} // extern "C"

namespace torvik {

/// A node that stays open for reading while the object lives. One that could not be opened is
/// false and has no values.
class ConfigNode {
public:
    explicit ConfigNode(const char* name) : m_node(SYS_ConfigOpen(name), SYS_ConfigClose) {}

    explicit operator bool() const { return m_node != nullptr; }

    /// The value that SYS_ConfigSearchInt finds.
    std::optional<std::int32_t> integer(const char* key);

    /// The whole value that SYS_ConfigSearchString finds. May throw std::bad_alloc.
    std::optional<std::string> text(const char* key);

private:
    std::unique_ptr<SysConfigHandle, int (*)(SysConfigHandle*)> m_node;
};

} // namespace torvik
