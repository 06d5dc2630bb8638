#include "support/Attributes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <stdexcept>

namespace torvik::test {

Bytes Attribute::encode(CK_ULONG integer, bool isNumber)
{
    if (isNumber) {
        Bytes bytes(sizeof integer);
        std::memcpy(bytes.data(), &integer, sizeof integer);
        return bytes;
    }
    if (integer > CK_TRUE) {
        throw std::invalid_argument("the number in an attribute must be a CK_ULONG");
    }
    return {static_cast<CK_BBOOL>(integer)};
}

std::ostream& operator<<(std::ostream& stream, const Attribute& attribute)
{
    char text[32];
    std::snprintf(text, sizeof text, "{0x%lX,", attribute.type);
    stream << text;
    for (const CK_BYTE byte : attribute.value) {
        std::snprintf(text, sizeof text, " %02X", byte);
        stream << text;
    }
    return stream << '}';
}

std::optional<Bytes> valueOf(const Attributes& attributes, CK_ATTRIBUTE_TYPE type)
{
    const auto found = std::ranges::find(attributes, type, &Attribute::type);
    return found == attributes.end() ? std::nullopt : std::optional(found->value);
}

Template::Template(Attributes attributes) : m_buffers(std::move(attributes))
{
    m_entries.reserve(m_buffers.size());
    for (auto& [type, value] : m_buffers) {
        m_entries.push_back({type, value.empty() ? nullptr : value.data(), value.size()});
    }
}

Attributes Template::attributes() const
{
    Attributes now = m_buffers;
    for (std::size_t i = 0; i < now.size(); ++i) {
        const CK_ULONG length = m_entries[i].ulValueLen;
        now[i].type = m_entries[i].type;
        now[i].value.resize(length <= now[i].value.size() ? length : 0);
    }
    return now;
}

} // namespace torvik::test
