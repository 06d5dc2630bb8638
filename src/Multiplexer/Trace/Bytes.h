#pragma once

#include "Multiplexer/Trace/TraceText.h"

#include <torvik/cryptoki.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

/// How the formatters read memory that an application or a library has described.
namespace torvik {

using Bytes = std::span<const CK_BYTE>;

/// Empty for a null pointer and for a count that no array can have, such as
/// CK_UNAVAILABLE_INFORMATION.
template <typename Item>
std::span<const Item> readable(const Item* items, CK_ULONG count) noexcept
{
    if (!items || count > PTRDIFF_MAX / sizeof(Item)) {
        return {};
    }
    return {items, count};
}

inline Bytes readableBytes(const void* bytes, CK_ULONG length) noexcept
{
    return readable(static_cast<const CK_BYTE*>(bytes), length);
}

/// The value that the bytes begin with, whatever their alignment. Missing bytes count as zeros.
template <typename Value>
Value readPadded(Bytes bytes) noexcept
{
    Value value{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), sizeof value),
                reinterpret_cast<CK_BYTE*>(&value));
    return value;
}

inline std::string_view characters(Bytes bytes) noexcept
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

enum class Notation { Characters, Hexadecimal };

/// All the bytes if their text fits the capacity; else the first and the last ten.
TraceText bytesText(Bytes bytes, Notation notation, std::size_t capacity) noexcept;

} // namespace torvik
