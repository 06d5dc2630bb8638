/*
 * Builds one sample PKCS#11 call from an entry point's parameter list and predicts the log text it
 * should cause. The constructor lays out two parallel argument lists, one as given by the caller
 * and one as forwarded, and keeps the memory they point to in m_values. The modifiers then null
 * single arguments or write results into that memory. Both texts are rendered from the current
 * state of these values, so entryText() has to be taken before writeOutputs() replaces the
 * capacities with written lengths.
 */
#include "Multiplexer/Operations/EntryPoints.h"

#include <cstdio>

namespace torvik::test {
namespace {

constexpr const char* kMasked = "********";
constexpr const char* kMechanismText = "   {\n"
                                       "      mechanism      = CKM_RSA_PKCS\n"
                                       "      pParameter     = NULL_PTR\n"
                                       "      ulParameterLen = 0\n"
                                       "   }";

bool isBuffer(Parameter kind)
{
    return kind == Parameter::Out || kind == Parameter::SecretOut;
}

std::string number(CK_ULONG value)
{
    // The signed cast makes an all-ones CK_ULONG print as -1.
    return std::to_string(static_cast<long>(value));
}

std::string pointer(CK_ULONG address)
{
    char text[32];
    // The bit_cast compiles only where CK_ULONG is exactly as wide as a pointer.
    std::snprintf(text, sizeof text, "%p", std::bit_cast<void*>(address));
    return text;
}

/// Of the bytes that the token has written, if any.
std::string printable(const Bytes& bytes, CK_ULONG length)
{
    const std::string text(bytes.begin(), bytes.end());
    return length != 0 && length <= text.size() ? "ASCII: " + text.substr(0, length) : "HEXA:  ";
}

} // namespace

SampleCall::SampleCall(const EntryPoint& entryPoint, Handles session,
                       const std::vector<Handles>& keys)
    : m_entryPoint(entryPoint), m_texts(entryPoint.texts)
{
    pass(session.ours, session.real);
    auto key = keys.begin();
    for (const Parameter kind : entryPoint.parameters) {
        const std::size_t position = m_forwarded.size();
        // Size and fill byte follow from the position, which tells the arguments apart: an input
        // right after the session has position 1 and holds 4 bytes of 'b'.
        const std::size_t size = isBuffer(kind) ? kSampleCapacity : position + 3;
        // The argument lists keep addresses inside this element, so m_values must not move its
        // elements while it grows.
        Value& value = m_values.emplace_back(
            Value{kind, position, Bytes(size, static_cast<CK_BYTE>('a' + position)), size});
        switch (kind) {
        case Parameter::Mechanism:
            pass(raw(&m_mechanism));
            break;
        case Parameter::Key:
            pass(key->ours, key->real);
            ++key;
            break;
        case Parameter::NewKey:
            pass(raw(&value.number));
            break;
        case Parameter::Template:
            pass(0);
            pass(size);
            break;
        default:
            pass(raw(value.bytes.data()));
            pass(isBuffer(kind) ? raw(&value.number) : size);
        }
    }
}

void SampleCall::pass(CK_ULONG given, CK_ULONG forwarded)
{
    m_given.arguments.push_back(given);
    m_forwarded.push_back(forwarded);
}

void SampleCall::passNull(std::size_t position)
{
    m_given.arguments.at(position) = 0;
    m_forwarded.at(position) = 0;
}

SampleCall& SampleCall::withoutOutput()
{
    // Precondition: the entry point has a buffer or a new key, as the result is dereferenced
    // directly.
    const Value& output = *std::ranges::find_if(m_values, [](const Value& value) {
        return isBuffer(value.kind) || value.kind == Parameter::NewKey;
    });
    // A buffer takes two arguments, and it is the second, the length pointer, that becomes null. A
    // new key has only its handle pointer.
    passNull(output.position + (isBuffer(output.kind) ? 1 : 0));
    m_texts = m_entryPoint.withoutOutput;
    return *this;
}

SampleCall& SampleCall::askingForLength()
{
    // A null buffer with a valid length pointer is how PKCS#11 asks for the size. The entry point
    // must have a buffer.
    passNull(std::ranges::find_if(m_values, isBuffer, &Value::kind)->position);
    return *this;
}

void SampleCall::writeOutputs(CK_ULONG length)
{
    for (Value& value : m_values) {
        if (isBuffer(value.kind)) {
            // The whole capacity is filled, not just length bytes, so a log that shows more than
            // the written part differs from the expected text. A buffer at position 3 gets 'D'.
            std::ranges::fill(value.bytes, 'A' + value.position);
            value.number = length;
        } else if (value.kind == Parameter::NewKey) {
            value.number = 5000 + value.position;
        }
    }
}

std::vector<std::string> SampleCall::fields(const Value& value, bool onExit, bool filled) const
{
    using Fields = std::vector<std::string>;
    const CK_ULONG first = m_given.argument(value.position);
    const std::string length = number(value.number);
    // For the kinds that show bytes, all but In and Out are masked, and the mask wins even over a
    // null pointer.
    const bool secret = value.kind != Parameter::In && value.kind != Parameter::Out;
    const bool written = value.kind == Parameter::In || filled;
    const std::string bytes = secret       ? kMasked
                              : first == 0 ? "NULL_PTR"
                                           : printable(value.bytes, written ? value.number : 0);
    if (isBuffer(value.kind)) {
        const std::string lengthPointer = pointer(raw(&value.number));
        return onExit ? Fields{pointer(first), bytes, lengthPointer, length}
                      : Fields{pointer(first), lengthPointer, length};
    }
    if (value.kind == Parameter::NewKey) {
        // After a failed call the handle is expected as 0, whatever the memory holds.
        return {pointer(first), onExit && !filled ? "0" : length};
    }
    if (value.kind == Parameter::Random) {
        return {pointer(first), onExit ? bytes : length};
    }
    if (onExit) {
        return {};
    }
    switch (value.kind) {
    case Parameter::Mechanism:
        return {pointer(first), kMechanismText};
    case Parameter::Key:
        return {number(first), number(m_forwarded[value.position])};
    case Parameter::Template:
        return {pointer(first), "", length};
    default:
        return {pointer(first), bytes, length};
    }
}

std::string SampleCall::fill(const std::string& format, bool onExit, bool filled) const
{
    std::deque<std::string> all;
    if (!onExit) {
        all = {number(m_given.argument(0)), number(m_forwarded[0])};
    }
    for (const Value& value : m_values) {
        std::ranges::copy(fields(value, onExit, filled), std::back_inserter(all));
    }
    std::string text = format;
    // Each field replaces the first placeholder still in the text: three characters for one like
    // %lu, two for %s or %p. The search restarts at the front, so no field may contain a '%'
    // itself. Fields left when the placeholders run out are dropped.
    for (const std::string& field : all) {
        if (const std::size_t at = text.find('%'); at != std::string::npos) {
            text.replace(at, text[at + 1] == 'l' ? 3 : 2, field);
        }
    }
    return text;
}

std::string SampleCall::entryText() const
{
    return fill(m_texts.entry, false, false);
}

std::string SampleCall::exitText(CK_RV rv) const
{
    // After any code but CKR_OK an Out buffer shows no bytes, though its length is still printed.
    return fill(m_texts.exit, true, rv == CKR_OK);
}

} // namespace torvik::test
