#include "Multiplexer/Calls/WorkingTemplate.h"

#include "CertificateUtil/CertificateUtil.h"
#include "Multiplexer/Core/Ruva2Std.h"
#include "Multiplexer/KeyContainers/CertUtil_unix.h"
#include "Multiplexer/KeyContainers/TemplateFacts.h"

#include <limits>
#include <optional>

namespace torvik {
namespace {

/// Asks `make` for the length and then for the value; none when it refuses.
template <typename Size>
std::optional<SecretBytes> generate(CK_ULONG (*make)(const CK_BYTE*, Size, CK_BYTE*, Size*),
                                    std::span<const CK_BYTE> der)
{
    const auto length =
        static_cast<Size>(std::min<std::size_t>(der.size(), std::numeric_limits<Size>::max()));
    Size size = 0;
    if (make(der.data(), length, nullptr, &size) == 0) {
        return std::nullopt;
    }
    SecretBytes value(size);
    if (make(der.data(), length, value.data(), &size) == 0) {
        return std::nullopt;
    }
    return value;
}

} // namespace

WorkingTemplate::WorkingTemplate(std::span<const CK_ATTRIBUTE> given)
{
    constexpr std::size_t kMostGenerated = 2;
    m_attributes.reserve(given.size() + kMostGenerated);
    for (const CK_ATTRIBUTE& attribute : given) {
        if (attribute.type != CKA_MODULUS_BITS || g_bCheckModulusBits) {
            copy(attribute);
        }
    }
    if (describesCertificate(m_attributes)) {
        completeCertificate(lastValue(m_attributes, CKA_VALUE));
    }
}

bool WorkingTemplate::has(CK_ATTRIBUTE_TYPE type) const
{
    return std::ranges::count(m_attributes, type, &CK_ATTRIBUTE::type) != 0;
}

void WorkingTemplate::copy(const CK_ATTRIBUTE& attribute)
{
    // A length without a value is for the library to judge.
    if (attribute.pValue == nullptr || attribute.ulValueLen == 0) {
        m_attributes.push_back({attribute.type, nullptr, attribute.ulValueLen});
        return;
    }
    SecretBytes value(attribute.ulValueLen);
    std::memcpy(value.data(), attribute.pValue, value.size());
    append(attribute.type, std::move(value));
}

void WorkingTemplate::append(CK_ATTRIBUTE_TYPE type, SecretBytes value)
{
    SecretBytes& kept = m_values.emplace_back(std::move(value));
    m_attributes.push_back({type, kept.data(), kept.size()});
}

void WorkingTemplate::completeCertificate(std::span<const CK_BYTE> der)
{
    if (auto label = has(CKA_LABEL) ? std::nullopt : generate(MakeCertificateLabelEx, der)) {
        append(CKA_LABEL, std::move(*label));
    }
    if (auto id = has(CKA_ID) ? std::nullopt : generate(MakeCertificateID, der)) {
        append(CKA_ID, std::move(*id));
    }
}

} // namespace torvik
