#include "Multiplexer/Core/ObjectTable.h"
#include "Multiplexer/Core/SessionCall.h"

#include <algorithm>
#include <iterator>
#include <new>

using namespace torvik;

namespace {

constexpr EntryPoint kGetAttributeValue{
    .name = "C_GetAttributeValue",
    .entry =
        "-->\n   hSession  = %ld (%ld),\n   hObject   = %ld (%ld),\n   pTemplate = %p,\n%s\n   ulCount   = %ld\n   ",
    .exit = "<--\n   pTemplate = %p,\n%s\n",
    .failure = "### C_GetAttributeValue FAILED\n",
};

constexpr Texts kNoTemplate{
    .entry = "-->\n   pTemplate      = NULL_PTR\n   ",
    .exit = "<--\n   pTemplate      = NULL_PTR\n",
};

/// A template for the library to fill. Until the library has answered CKR_OK, its values hold the
/// application's memory, which no record shows. It remembers the capacities that came in, so that
/// the exit record reads no further than the library may have written.
class OutputTemplate final : public Argument {
public:
    OutputTemplate(CK_ATTRIBUTE_PTR attributes, CK_ULONG count, const Object& object)
        : m_pointer(attributes), m_count(count), m_object(object)
    {
    }

    void translate(const Call& call) override
    {
        if (!call.tracing()) {
            return;
        }
        m_valueIsSecret = m_object.hasSecretValue(call, attributes());
        try {
            for (const CK_ATTRIBUTE& attribute : attributes()) {
                m_capacities.push_back(attribute.ulValueLen);
            }
        } catch (const std::bad_alloc&) {
            // A value without a known capacity is not shown, and the call goes on.
        }
    }

    const Texts* textsInstead(const Call& /*call*/) const override
    {
        return m_pointer == nullptr ? &kNoTemplate : nullptr;
    }

    void describeEntry(Format& format) const noexcept override
    {
        describe(format, false);
        format << m_count;
    }

    /// Some libraries trust the length of an attribute that has no buffer.
    CK_RV admit(Call& /*call*/) override
    {
        for (CK_ATTRIBUTE& attribute : attributes()) {
            if (attribute.pValue == nullptr) {
                attribute.ulValueLen = 0;
            }
        }
        return CKR_OK;
    }

    void describeExit(Format& format, const Call& call, CK_RV rv) const noexcept override
    {
        describe(format, call.outputsFilled(rv));
    }

private:
    Attributes attributes() const { return attributesOf(m_pointer, m_count); }

    void describe(Format& format, bool filled) const
    {
        const std::span<const CK_ULONG> capacities =
            filled ? m_capacities : std::span<const CK_ULONG>();
        format << m_pointer
               << get_template(m_pointer, m_count,
                               {.valueIsSecret = m_valueIsSecret, .capacities = capacities});
    }

    CK_ATTRIBUTE_PTR m_pointer;
    CK_ULONG m_count;
    const Object& m_object;
    bool m_valueIsSecret = true;
    std::vector<CK_ULONG> m_capacities;
};

/// With these answers a library has still filled in every attribute that it could.
bool hasFilledTemplate(CK_RV rv)
{
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
           rv == CKR_BUFFER_TOO_SMALL;
}

/// Asks the token for the attributes that it knows and answers the others with their defaults.
CK_RV readWithDefaults(Call& call, CK_VERSION version, CK_OBJECT_HANDLE realObject,
                       Attributes attributes)
{
    const CK_OBJECT_CLASS objectClass = GetClassOfObject(call.session(), realObject);
    const auto isKnown = [&](const CK_ATTRIBUTE& attribute) {
        return !isEmulated(version, objectClass, attribute.type);
    };
    std::vector<CK_ATTRIBUTE> known;
    try {
        std::ranges::copy_if(attributes, std::back_inserter(known), isKnown);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }

    const CK_RV answer = known.empty()
                             ? CKR_OK
                             : call.forward<CK_C_GetAttributeValue>(call.session().real, realObject,
                                                                    known.data(), known.size());
    CK_RV rv = answer;
    auto answered = known.begin();
    for (CK_ATTRIBUTE& attribute : attributes) {
        if (isKnown(attribute)) {
            attribute = *answered++;
        } else if (hasFilledTemplate(answer)) {
            const CK_RV ofDefault = GetDefaultAttribute(attribute);
            rv = rv != CKR_OK ? rv : ofDefault;
        }
    }
    return rv;
}

} // namespace

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    Object object(hObject);
    OutputTemplate wanted(pTemplate, ulCount, object);
    return routeSessionWork(kGetAttributeValue, hSession, {&object, &wanted}, [&](Call& call) {
        const CK_VERSION version = GetTokenP11Version(call.session().slotID);
        const Attributes attributes = attributesOf(pTemplate, ulCount);
        if (NeedLegacyTemplate(version, attributes)) {
            return readWithDefaults(call, version, object.real(), attributes);
        }
        return call.forward<CK_C_GetAttributeValue>(call.session().real, object.real(), pTemplate,
                                                    ulCount);
    });
}
