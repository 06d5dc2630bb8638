#pragma once

#include "support/Attributes.h"

#include <bit>
#include <string>
#include <type_traits>

namespace torvik::test {

/// An argument as Call::arguments holds it. Every Cryptoki argument fits a CK_ULONG.
template <class Argument>
CK_ULONG raw(Argument argument)
{
    if constexpr (std::is_integral_v<Argument>) {
        return static_cast<CK_ULONG>(argument);
    } else if constexpr (std::is_null_pointer_v<Argument>) {
        return 0;
    } else {
        return std::bit_cast<CK_ULONG>(argument);
    }
}

/// A call that reached a scripted token library.
struct Call {
    /// An argument, counted from 0, with its type: `call.argument<CK_ULONG*>(4)`. What a pointer
    /// leads to is valid only while the call runs.
    template <class Argument = CK_ULONG>
    Argument argument(std::size_t index) const
    {
        if constexpr (std::is_integral_v<Argument>) {
            return static_cast<Argument>(arguments.at(index));
        } else {
            return std::bit_cast<Argument>(arguments.at(index));
        }
    }

    /// Whether these were the arguments: `call.hasArguments(1, data, sizeof data, nullptr)`.
    template <class... Arguments>
    bool hasArguments(Arguments... expected) const
    {
        return arguments == std::vector<CK_ULONG>{raw(expected)...};
    }

    std::string name{};
    std::vector<CK_ULONG> arguments{};

    /// Copies of the templates as they came in: two for C_GenerateKeyPair, else one or none. Those
    /// of C_GetAttributeValue hold only types, and a value that cannot be read is empty.
    std::vector<Attributes> templates{};
};

std::ostream& operator<<(std::ostream& stream, const Call& call);

} // namespace torvik::test
