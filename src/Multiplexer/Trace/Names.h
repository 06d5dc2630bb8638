#pragma once

#include <torvik/cryptoki.h>

#include <span>

namespace torvik {

/// A constant and its name in the trace.
struct Named {
    CK_ULONG value;
    const char* name;
};

/// Null when the value is not in the list.
constexpr const char* nameOf(CK_ULONG value, std::span<const Named> names) noexcept
{
    for (const Named& named : names) {
        if (named.value == value) {
            return named.name;
        }
    }
    return nullptr;
}

/// Null for a mechanism that the trace shows by its number.
const char* mechanismName(CK_MECHANISM_TYPE type) noexcept;

/// The text that C_GetErrorMsg gives.
const char* returnCodeText(CK_RV rv) noexcept;

} // namespace torvik
