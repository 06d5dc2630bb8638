#pragma once

#include "Multiplexer/Core/Arguments.h"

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

} // namespace torvik
