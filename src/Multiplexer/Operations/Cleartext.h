#pragma once

#include "Multiplexer/Core/Arguments.h"

#include <cstdint>

/// The arguments of calls that encrypt and decrypt. Cleartext is often a key, so no record shows
/// it.
namespace torvik {

inline Input Cleartext(CK_BYTE_PTR bytes, CK_ULONG length)
{
    return {bytes, length, Shown::Never};
}

inline Output CleartextOutput(CK_BYTE_PTR bytes, CK_ULONG_PTR length, const Texts& withoutLength)
{
    return {bytes, length, withoutLength, Shown::Never};
}

/// A buffer for encrypting in place still holds the cleartext when the call fails.
inline Output CiphertextOutput(CK_BYTE_PTR bytes, CK_ULONG_PTR length, const Texts& withoutLength,
                               const CK_BYTE* cleartext, CK_ULONG cleartextLength)
{
    const auto out = reinterpret_cast<std::uintptr_t>(bytes);
    const auto in = reinterpret_cast<std::uintptr_t>(cleartext);
    const bool overlaps = out >= in ? out - in < cleartextLength : in - out < valueOr(length, 0);
    return {bytes, length, withoutLength, overlaps ? Shown::OnceFilled : Shown::Always};
}

} // namespace torvik
