/*
 * Turns a PKCS#11 attribute template into readable trace text, with one entry for each attribute
 * between braces. get_template first decides whether the template belongs to a secret, then takes
 * the attributes in order: a table row gives name and format, valueAt gives the bytes that may be
 * read, and append_attribute writes the entry. Rows marked Masked, and CKA_VALUE in a secret's
 * template, become "(sensitive)" without their bytes being formatted. All entries share one
 * TraceText, which cuts at its capacity, so a very long template can lose its last entries and the
 * closing brace.
 */
#include "Multiplexer/Trace/Bytes.h"
#include "Multiplexer/Trace/Formatters.h"
#include "Multiplexer/Trace/Names.h"

#include <torvik/vendor.h>

#include <algorithm>
#include <iterator>

namespace torvik {
namespace {

// Selects how valueText writes a value. Bytes and Unknown share its hexadecimal default branch,
// and a new enumerator without a case of its own would land there too. Masked is dealt with in
// append_attribute and does not get that far.
enum class ValueFormat {
    Unknown,
    Masked,
    Number,
    Bytes,
    Text,
    Boolean,
    ObjectClass,
    KeyType,
    CertificateType,
    Date,
};

// Ties an attribute type to its printed name and format. The format also decides on secrecy: a
// Masked row keeps both value and length out of the trace.
struct AttributeType {
    const char* name;
    CK_ATTRIBUTE_TYPE type;
    ValueFormat format;
};

/// The last row stands for every type that no other row names.
constexpr AttributeType AttributeTypes[] = {
    {"CKA_CLASS", CKA_CLASS, ValueFormat::ObjectClass},
    {"CKA_TOKEN", CKA_TOKEN, ValueFormat::Boolean},
    {"CKA_PRIVATE", CKA_PRIVATE, ValueFormat::Boolean},
    {"CKA_LABEL", CKA_LABEL, ValueFormat::Text},
    {"CKA_APPLICATION", CKA_APPLICATION, ValueFormat::Text},
    {"CKA_VALUE", CKA_VALUE, ValueFormat::Bytes},
    {"CKA_CERTIFICATE_TYPE", CKA_CERTIFICATE_TYPE, ValueFormat::CertificateType},
    {"CKA_ISSUER", CKA_ISSUER, ValueFormat::Bytes},
    {"CKA_SERIAL_NUMBER", CKA_SERIAL_NUMBER, ValueFormat::Bytes},
    {"CKA_KEY_TYPE", CKA_KEY_TYPE, ValueFormat::KeyType},
    {"CKA_SUBJECT", CKA_SUBJECT, ValueFormat::Bytes},
    {"CKA_ID", CKA_ID, ValueFormat::Bytes},
    {"CKA_SENSITIVE", CKA_SENSITIVE, ValueFormat::Boolean},
    {"CKA_ENCRYPT", CKA_ENCRYPT, ValueFormat::Boolean},
    {"CKA_DECRYPT", CKA_DECRYPT, ValueFormat::Boolean},
    {"CKA_WRAP", CKA_WRAP, ValueFormat::Boolean},
    {"CKA_UNWRAP", CKA_UNWRAP, ValueFormat::Boolean},
    {"CKA_SIGN", CKA_SIGN, ValueFormat::Boolean},
    {"CKA_SIGN_RECOVER", CKA_SIGN_RECOVER, ValueFormat::Boolean},
    {"CKA_VERIFY", CKA_VERIFY, ValueFormat::Boolean},
    {"CKA_VERIFY_RECOVER", CKA_VERIFY_RECOVER, ValueFormat::Boolean},
    {"CKA_DERIVE", CKA_DERIVE, ValueFormat::Boolean},
    {"CKA_START_DATE", CKA_START_DATE, ValueFormat::Date},
    {"CKA_END_DATE", CKA_END_DATE, ValueFormat::Date},
    {"CKA_MODULUS", CKA_MODULUS, ValueFormat::Bytes},
    {"CKA_MODULUS_BITS", CKA_MODULUS_BITS, ValueFormat::Number},
    {"CKA_PUBLIC_EXPONENT", CKA_PUBLIC_EXPONENT, ValueFormat::Bytes},
    {"CKA_PRIVATE_EXPONENT", CKA_PRIVATE_EXPONENT, ValueFormat::Masked},
    {"CKA_PRIME_1", CKA_PRIME_1, ValueFormat::Masked},
    {"CKA_PRIME_2", CKA_PRIME_2, ValueFormat::Masked},
    {"CKA_EXPONENT_1", CKA_EXPONENT_1, ValueFormat::Masked},
    {"CKA_EXPONENT_2", CKA_EXPONENT_2, ValueFormat::Masked},
    {"CKA_COEFFICIENT", CKA_COEFFICIENT, ValueFormat::Masked},
    {"CKA_PRIME", CKA_PRIME, ValueFormat::Bytes},
    {"CKA_SUBPRIME", CKA_SUBPRIME, ValueFormat::Bytes},
    {"CKA_BASE", CKA_BASE, ValueFormat::Bytes},
    {"CKA_VALUE_BITS", CKA_VALUE_BITS, ValueFormat::Number},
    {"CKA_VALUE_LEN", CKA_VALUE_LEN, ValueFormat::Number},
    {"CKA_EXTRACTABLE", CKA_EXTRACTABLE, ValueFormat::Boolean},
    {"CKA_LOCAL", CKA_LOCAL, ValueFormat::Boolean},
    {"CKA_NEVER_EXTRACTABLE", CKA_NEVER_EXTRACTABLE, ValueFormat::Boolean},
    {"CKA_ALWAYS_SENSITIVE", CKA_ALWAYS_SENSITIVE, ValueFormat::Boolean},
    {"CKA_MODIFIABLE", CKA_MODIFIABLE, ValueFormat::Boolean},
    {"CKA_VENDOR_DEFINED", CKA_VENDOR_DEFINED, ValueFormat::Number},
    {"CKA_KEYSET", CKA_KEYSET, ValueFormat::Bytes},
    {"CKA_EXCHANGE", CKA_EXCHANGE, ValueFormat::Boolean},
    {"CKA_QM", CKA_QM, ValueFormat::Boolean},
    {"CKA_OBJECT_ID", CKA_OBJECT_ID, ValueFormat::Bytes},
    {"CKA_TRUSTED", CKA_TRUSTED, ValueFormat::Boolean},
    {"CKA_KEY_GEN_MECHANISM", CKA_KEY_GEN_MECHANISM, ValueFormat::Bytes},
    {"CKA_CERTIFICATE_CATEGORY", CKA_CERTIFICATE_CATEGORY, ValueFormat::Number},
    {"CKA_JAVA_MIDP_SECURITY_DOMAIN", CKA_JAVA_MIDP_SECURITY_DOMAIN, ValueFormat::Number},
    {"CKA_CHECK_VALUE", CKA_CHECK_VALUE, ValueFormat::Bytes},
    {"CKA_URL", CKA_URL, ValueFormat::Text},
    {"CKA_HASH_OF_SUBJECT_PUBLIC_KEY", CKA_HASH_OF_SUBJECT_PUBLIC_KEY, ValueFormat::Bytes},
    {"CKA_HASH_OF_ISSUER_PUBLIC_KEY", CKA_HASH_OF_ISSUER_PUBLIC_KEY, ValueFormat::Bytes},
    {"CKA_ALLOWED_MECHANISMS", CKA_ALLOWED_MECHANISMS, ValueFormat::Bytes},
    {"CKA_WRAP_TEMPLATE", CKA_WRAP_TEMPLATE, ValueFormat::Bytes},
    {"CKA_WRAP_WITH_TRUSTED", CKA_WRAP_WITH_TRUSTED, ValueFormat::Boolean},
    {"CKA_UNWRAP_TEMPLATE", CKA_UNWRAP_TEMPLATE, ValueFormat::Bytes},
    {"CKA_ALWAYS_AUTHENTICATE", CKA_ALWAYS_AUTHENTICATE, ValueFormat::Boolean},
    {"UNKNOWN_ATTRIBUTE", 0, ValueFormat::Unknown},
};

// A class that is not listed still shows up, as "UNKNOWN OBJECT CLASS" with its number; see
// constantText.
constexpr Named kObjectClasses[] = {
    {CKO_DATA, "CKO_DATA"},
    {CKO_CERTIFICATE, "CKO_CERTIFICATE"},
    {CKO_PUBLIC_KEY, "CKO_PUBLIC_KEY"},
    {CKO_PRIVATE_KEY, "CKO_PRIVATE_KEY"},
    {CKO_SECRET_KEY, "CKO_SECRET_KEY"},
    {CKO_KEYSET, "CKO_KEYSET"},
};

constexpr Named kKeyTypes[] = {
    {CKK_RSA, "CKK_RSA"},
    {CKK_DSA, "CKK_DSA"},
    {CKK_DH, "CKK_DH"},
    {CKK_EC, "CKK_EC"},
    {CKK_KEA, "CKK_KEA"},
    {CKK_GENERIC_SECRET, "CKK_GENERIC_SECRET"},
    {CKK_RC2, "CKK_RC2"},
    {CKK_RC4, "CKK_RC4"},
    {CKK_DES, "CKK_DES"},
    {CKK_DES2, "CKK_DES2"},
    {CKK_DES3, "CKK_DES3"},
    {CKK_CAST, "CKK_CAST"},
    {CKK_CAST3, "CKK_CAST3"},
    {CKK_CAST128, "CKK_CAST128"},
    {CKK_RC5, "CKK_RC5"},
    {CKK_IDEA, "CKK_IDEA"},
    {CKK_SKIPJACK, "CKK_SKIPJACK"},
    {CKK_BATON, "CKK_BATON"},
    {CKK_JUNIPER, "CKK_JUNIPER"},
    {CKK_CDMF, "CKK_CDMF"},
};

constexpr Named kCertificateTypes[] = {{CKC_X_509, "CKC_X_509"}};

/// Longer values are left out of a template.
constexpr std::size_t kLongestBytes = 4998;
// TraceText keeps one place for the terminator, so 10000 - 1 = 9999 characters fit uncut.
constexpr std::size_t kLongestText = kArgumentCapacity - 1;

const AttributeType& rowOf(CK_ATTRIBUTE_TYPE type)
{
    // The search stops one row before the end of the table. When nothing matches, find_if
    // therefore returns the last row itself, and the result can be dereferenced in either case.
    // This works only while the fallback row stays last; its type of 0 is not compared.
    return *std::find_if(std::begin(AttributeTypes), std::end(AttributeTypes) - 1,
                         [type](const AttributeType& row) { return row.type == type; });
}

/// The bytes of one attribute's value, if they may be read; else none.
Bytes valueAt(std::span<const CK_ATTRIBUTE> attributes, std::size_t index,
              const TemplateStyle& style)
{
    const CK_ATTRIBUTE& attribute = attributes[index];
    const auto& capacities = style.capacities;
    // Where capacities are given, a value is read only if its length fits the capacity at the same
    // index: with a capacity of 16, a length of 16 passes and 32 gives no bytes. An index beyond
    // the list gives none either, and that test must come first because it guards the access after
    // it.
    if (capacities &&
        (index >= capacities->size() || attribute.ulValueLen > (*capacities)[index])) {
        return {};
    }
    return readableBytes(attribute.pValue, attribute.ulValueLen);
}

// Runs over the whole template before any entry is written, since CKA_CLASS may stand after the
// CKA_VALUE that it makes secret. One secret or private class is enough, even if another CKA_CLASS
// entry names a different class.
bool namesSecretClass(std::span<const CK_ATTRIBUTE> attributes, const TemplateStyle& style)
{
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        if (attributes[i].type == CKA_CLASS) {
            const auto objectClass = readPadded<CK_OBJECT_CLASS>(valueAt(attributes, i, style));
            if (objectClass == CKO_SECRET_KEY || objectClass == CKO_PRIVATE_KEY) {
                return true;
            }
        }
    }
    return false;
}

// Shortens a text to its first and last 8 characters with three dots between. That makes 8 + 3 + 8
// = 19 characters, so a text of up to 19 is returned as it is. The 20 characters
// "0123456789ABCDEFGHIJ" become "01234567...CDEFGHIJ".
TraceText make_partial_string(TraceText whole)
{
    constexpr std::size_t kEnd = 8;
    constexpr std::size_t kLongestWhole = 19;
    const std::string_view text = whole.view();
    if (text.size() <= kLongestWhole) {
        return whole;
    }
    return argumentText("%s...%s", text.substr(0, kEnd), text.substr(text.size() - kEnd));
}

TraceText constantText(Bytes value, std::span<const Named> names, const char* kind)
{
    const auto number = readPadded<CK_ULONG>(value);
    const char* name = nameOf(number, names);
    // Without values, argumentText takes its text as plain characters, so the name is not parsed
    // as a format. A number without a name is padded to eight digits: key type 0x1234, if not
    // listed, gives "UNKNOWN KEY TYPE - 0x00001234".
    return name ? argumentText(name) : argumentText("UNKNOWN %s - 0x%08lX", kind, number);
}

TraceText dateText(Bytes value)
{
    const auto date = readPadded<CK_DATE>(value);
    // Day, month and year follow each other without separators: year "2024", month "01" and day
    // "31" give "31012024".
    return argumentText("%s%s%s", characters(date.day), characters(date.month),
                        characters(date.year));
}

/// The text of a value of at least one byte.
TraceText valueText(Bytes value, ValueFormat format, bool partial)
{
    TraceText text;
    switch (format) {
    case ValueFormat::Number:
        // The number is written as signed, so a value with all bits set appears as -1.
        return argumentText("%ld", readPadded<CK_ULONG>(value));
    case ValueFormat::Boolean:
        // Any first byte other than CK_FALSE counts as true. Reading front() is why the value must
        // not be empty; isShown ensures that before the call.
        return argumentText(value.front() != CK_FALSE ? "TRUE" : "FALSE");
    case ValueFormat::ObjectClass:
        return constantText(value, kObjectClasses, "OBJECT CLASS");
    case ValueFormat::KeyType:
        return constantText(value, kKeyTypes, "KEY TYPE");
    case ValueFormat::CertificateType:
        return constantText(value, kCertificateTypes, "CERTIFICATE TYPE");
    case ValueFormat::Date:
        return dateText(value);
    case ValueFormat::Text:
        text.append(characters(value));
        break;
    default:
        text = bytesText(value, Notation::Hexadecimal, kArgumentCapacity);
    }
    // Only Text and the hexadecimal formats reach this line. Numbers, booleans, constants and
    // dates have returned above, so `partial` does not shorten them.
    return partial ? make_partial_string(std::move(text)) : std::move(text);
}

// Decides between the value's text and "NULL_PTR". Only Bytes and Text have a length limit here;
// the other formats need just one byte.
bool isShown(Bytes value, ValueFormat format)
{
    return !value.empty() && (format != ValueFormat::Bytes || value.size() <= kLongestBytes) &&
           (format != ValueFormat::Text || value.size() <= kLongestText);
}

/// Appends one attribute's line. Of its value, only `value` is read.
void append_attribute(TraceText& out, const char* name, const CK_ATTRIBUTE& attribute, Bytes value,
                      ValueFormat format, bool partial)
{
    const bool unknown = format == ValueFormat::Unknown;
    // The width of 21 is a minimum: "CKA_CLASS" gets 12 spaces after it, while a longer name is
    // written in full and moves its equals sign to the right.
    out.append("       %s%-21s = ", unknown ? "       " : "", name);
    // Returns before the length is written as well, so the trace does not show how long the secret
    // is.
    if (format == ValueFormat::Masked) {
        out.append("(sensitive)\n");
        return;
    }
    if (unknown) {
        out.append("[0x%.8lX] - ", attribute.type);
        // The first format has no directive, so the pointer passed with it is dropped.
        out.append(value.empty() ? "(Unknown Format) " : "Unknown Format %p: ", attribute.pValue);
    }
    // The length is the attribute's own, even when the value is left out: a Bytes value of 5000
    // bytes exceeds the limit of 4998 and gives "NULL_PTR (5000)".
    out.append("%s (%ld)\n",
               isShown(value, format) ? valueText(value, format, partial)
                                      : argumentText("NULL_PTR"),
               attribute.ulValueLen);
}

} // namespace

TraceText get_template(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, TemplateStyle style) noexcept
{
    TraceText szParam;
    const std::span attributes = readable(pTemplate, count);
    // A null template, or one whose first length is marked unavailable, gives an empty text
    // without braces. The test for an empty span must precede front(), which needs an element. A
    // non-null template without attributes still gets its braces.
    if (!pTemplate ||
        (!attributes.empty() && attributes.front().ulValueLen == CK_UNAVAILABLE_INFORMATION)) {
        return szParam;
    }
    // Either source is enough: the caller's style, or a class inside the template itself.
    const bool valueIsSecret = style.valueIsSecret || namesSecretClass(attributes, style);
    szParam.append("   {\n");
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        const AttributeType& row = rowOf(attributes[i].type);
        // The secret flag affects CKA_VALUE alone. Other attributes keep the format of their row,
        // which for private RSA parts is Masked in any case.
        const bool masked = valueIsSecret && row.type == CKA_VALUE;
        append_attribute(szParam, row.name, attributes[i], valueAt(attributes, i, style),
                         masked ? ValueFormat::Masked : row.format, style.partial);
    }
    szParam.append("   }");
    return szParam;
}

} // namespace torvik
