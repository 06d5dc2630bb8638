#pragma once

#include <torvik/cryptoki.h>

#include <algorithm>
#include <cstring>
#include <span>

/// Questions about a template that an application wrote. A null pointer is no value.
namespace torvik {

/// Whether some attribute of that type has exactly this value.
template <typename Value>
bool holds(std::span<const CK_ATTRIBUTE> attributes, CK_ATTRIBUTE_TYPE type, Value value)
{
    return std::ranges::any_of(attributes, [&](const CK_ATTRIBUTE& attribute) {
        return attribute.type == type && attribute.pValue != nullptr &&
               attribute.ulValueLen == sizeof value &&
               std::memcmp(attribute.pValue, &value, sizeof value) == 0;
    });
}

inline bool describesCertificate(std::span<const CK_ATTRIBUTE> attributes)
{
    return holds<CK_OBJECT_CLASS>(attributes, CKA_CLASS, CKO_CERTIFICATE);
}

/// The value of the last attribute of that type; empty when there is none.
inline std::span<const CK_BYTE> lastValue(std::span<const CK_ATTRIBUTE> attributes,
                                          CK_ATTRIBUTE_TYPE type)
{
    const auto last =
        std::ranges::find(attributes.rbegin(), attributes.rend(), type, &CK_ATTRIBUTE::type);
    if (last == attributes.rend() || last->pValue == nullptr) {
        return {};
    }
    return {static_cast<const CK_BYTE*>(last->pValue), last->ulValueLen};
}

} // namespace torvik
