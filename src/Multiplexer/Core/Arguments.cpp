#include "Multiplexer/Core/Arguments.h"

#include "Multiplexer/Core/ObjectTable.h"

#include <algorithm>

namespace torvik {
namespace {

void describeBytes(Format& format, const CK_BYTE* bytes, CK_ULONG length, bool shown)
{
    format << bytes;
    if (shown) {
        format << get_value(bytes, length);
    } else {
        format << kMasked;
    }
}

} // namespace

void Mechanism::describeEntry(Format& format) const noexcept
{
    format << m_mechanism << get_mechanism(m_mechanism);
}

void Object::translate(const Call& call)
{
    m_real = getRealObject(m_handle, call.library());
}

void Object::describeEntry(Format& format) const noexcept
{
    format << m_handle;
    if (m_fields == BothHandles) {
        format << m_real;
    }
}

CK_RV Object::admit(Call& /*call*/)
{
    return m_real != kNone ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
}

bool Object::hasSecretValue(const Call& call, Attributes attributes) const noexcept
{
    CK_OBJECT_CLASS objectClass = kNone;
    if (call.tracing() && m_real != kNone &&
        std::ranges::count(attributes, CKA_VALUE, &CK_ATTRIBUTE::type) != 0) {
        guarded([&] {
            objectClass = GetClassOfObject(call.session(), m_real);
            return CKR_OK;
        });
    }
    return objectClass == kNone || objectClass == CKO_SECRET_KEY || objectClass == CKO_PRIVATE_KEY;
}

void Input::describeEntry(Format& format) const noexcept
{
    describeBytes(format, m_bytes, m_length, m_shown == Shown::Always);
    format << m_length;
}

void Output::translate(const Call& /*call*/)
{
    m_capacity = valueOr(m_length, 0);
}

const Texts* Output::textsInstead(const Call& /*call*/) const
{
    return m_length == nullptr ? m_withoutLength : nullptr;
}

void Output::describeEntry(Format& format) const noexcept
{
    format << m_bytes << m_length << m_capacity;
}

CK_RV Output::admit(Call& call)
{
    call.noteOutput(m_bytes == nullptr && m_length != nullptr);
    return CKR_OK;
}

void Output::describeExit(Format& format, const Call& call, CK_RV rv) const noexcept
{
    const CK_ULONG length = valueOr(m_length, 0);
    // A length beyond the capacity is what the library would need: it has written nothing.
    const CK_ULONG written = call.outputsFilled(rv) && length <= m_capacity ? length : 0;
    describeBytes(format, m_bytes, written, m_shown == Shown::Always);
    format << m_length << length;
}

const Texts* NumberOutput::textsInstead(const Call& /*call*/) const
{
    return m_number == nullptr ? &m_whenNull : nullptr;
}

void NumberOutput::describeEntry(Format& format) const noexcept
{
    format << m_number << valueOr(m_number, 0);
}

CK_OBJECT_HANDLE* NumberOutput::newObject() const
{
    return m_kind == NewObject ? m_number : nullptr;
}

void NumberOutput::describeExit(Format& format, const Call& call, CK_RV rv) const noexcept
{
    format << m_number << filledNumber(m_number, call.outputsFilled(rv));
}

Template Template::forKey(CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_CLASS keyClass)
{
    Template made(attributes, count);
    made.m_class = keyClass;
    made.m_valueIsSecret = keyClass != CKO_PUBLIC_KEY;
    return made;
}

Template Template::forObject(CK_ATTRIBUTE_PTR attributes, CK_ULONG count, const Object& object)
{
    Template made(attributes, count);
    made.m_object = &object;
    return made;
}

std::tuple<CK_ATTRIBUTE_PTR, CK_ULONG> Template::forwarded()
{
    if (m_rewritten) {
        return {m_rewritten->data(), m_rewritten->size()};
    }
    return {m_pointer, m_count};
}

void Template::translate(const Call& call)
{
    if (m_object != nullptr) {
        m_valueIsSecret = m_object->hasSecretValue(call, attributesOf(m_pointer, m_count));
    }
}

void Template::describeEntry(Format& format) const noexcept
{
    format << m_pointer << get_template(m_pointer, m_count, {.valueIsSecret = m_valueIsSecret})
           << m_count;
}

CK_RV Template::prepare(const Call& call)
{
    const CK_VERSION version = GetTokenP11Version(call.session().slotID);
    const Attributes attributes = attributesOf(m_pointer, m_count);
    if (!NeedLegacyTemplate(version, attributes)) {
        return CKR_OK;
    }
    return MakeLegacySetTemplate(version, objectClass(call), attributes, m_rewritten.emplace());
}

CK_OBJECT_CLASS Template::objectClass(const Call& call) const
{
    if (m_object != nullptr) {
        return GetClassOfObject(call.session(), m_object->real());
    }
    return m_class != kNone ? m_class : classNamedBy(attributesOf(m_pointer, m_count));
}

} // namespace torvik
