#include "Multiplexer/Core/LegacyAttributes.h"

#include "Multiplexer/Core/LibraryTable.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace torvik {
namespace {

constexpr CK_ULONG classMask(CK_OBJECT_CLASS objectClass)
{
    return CK_ULONG{1} << objectClass % 32;
}

constexpr CK_ULONG kData = classMask(CKO_DATA);
constexpr CK_ULONG kCertificate = classMask(CKO_CERTIFICATE);
constexpr CK_ULONG kPublic = classMask(CKO_PUBLIC_KEY);
constexpr CK_ULONG kPrivate = classMask(CKO_PRIVATE_KEY);
constexpr CK_ULONG kSecret = classMask(CKO_SECRET_KEY);
constexpr CK_ULONG kKeys = kPublic | kPrivate | kSecret;
/// No row has this bit, and every filter in force has it.
constexpr CK_ULONG kUnreadable = classMask(kNone);

/// Every default is one byte, repeated.
struct Default {
    CK_BYTE length;
    CK_BYTE byte;

    bool isHeldBy(const CK_ATTRIBUTE& attribute) const
    {
        const auto* value = static_cast<const CK_BYTE*>(attribute.pValue);
        return attribute.ulValueLen == length &&
               (length == 0 ||
                (value != nullptr &&
                 std::all_of(value, value + length, [this](CK_BYTE b) { return b == byte; })));
    }
};

constexpr Default kEmpty{0, 0};
constexpr Default kFalse{sizeof(CK_BBOOL), CK_FALSE};
constexpr Default kZero{sizeof(CK_ULONG), 0};
constexpr Default kUnavailable{sizeof(CK_ULONG), 0xFF};

/// What becomes of the attribute on its way to a token that lacks it.
enum class OnWrite : CK_BYTE { Drop, DropIfDefault, Refuse };

struct Row {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG classes;
    CK_VERSION since;
    Default value;
    OnWrite onWrite;
};

constexpr Row Post201Attribute[] = {
    {CKA_START_DATE, kKeys, {2, 1}, kEmpty, OnWrite::Drop},
    {CKA_END_DATE, kKeys, {2, 1}, kEmpty, OnWrite::Drop},
    {CKA_OBJECT_ID, kData, {2, 10}, kEmpty, OnWrite::DropIfDefault},
    {CKA_TRUSTED, kCertificate | kPublic, {2, 11}, kFalse, OnWrite::DropIfDefault},
    {CKA_KEY_GEN_MECHANISM, kKeys, {2, 11}, kUnavailable, OnWrite::Refuse},
    {CKA_START_DATE, kCertificate, {2, 20}, kEmpty, OnWrite::Drop},
    {CKA_END_DATE, kCertificate, {2, 20}, kEmpty, OnWrite::Drop},
    {CKA_CERTIFICATE_CATEGORY, kCertificate, {2, 20}, kZero, OnWrite::Drop},
    {CKA_JAVA_MIDP_SECURITY_DOMAIN, kCertificate, {2, 20}, kZero, OnWrite::Drop},
    {CKA_CHECK_VALUE, kCertificate | kSecret, {2, 20}, kEmpty, OnWrite::Drop},
    {CKA_URL, kCertificate, {2, 20}, kEmpty, OnWrite::DropIfDefault},
    {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, kCertificate, {2, 20}, kEmpty, OnWrite::DropIfDefault},
    {CKA_HASH_OF_ISSUER_PUBLIC_KEY, kCertificate, {2, 20}, kEmpty, OnWrite::DropIfDefault},
    {CKA_ALLOWED_MECHANISMS, kKeys, {2, 20}, kEmpty, OnWrite::Drop},
    {CKA_WRAP_TEMPLATE, kPublic | kSecret, {2, 20}, kEmpty, OnWrite::DropIfDefault},
    {CKA_WRAP_WITH_TRUSTED, kPrivate | kSecret, {2, 20}, kFalse, OnWrite::DropIfDefault},
    {CKA_UNWRAP_TEMPLATE, kPrivate | kSecret, {2, 20}, kEmpty, OnWrite::DropIfDefault},
    {CKA_ALWAYS_AUTHENTICATE, kPrivate, {2, 20}, kFalse, OnWrite::DropIfDefault},
};

/// The first row by which the token lacks the attribute for one of the classes.
const Row* findLack(CK_VERSION version, CK_ULONG classes, CK_ATTRIBUTE_TYPE type)
{
    const Row* row = std::ranges::find_if(Post201Attribute, [&](const Row& candidate) {
        return candidate.type == type && version < candidate.since &&
               (candidate.classes & classes) != 0;
    });
    return row != std::end(Post201Attribute) ? row : nullptr;
}

/// Also gives an empty template an address, as some libraries refuse a null one.
bool makeRoom(std::vector<CK_ATTRIBUTE>& rewritten, std::size_t count)
{
    try {
        rewritten.reserve(count);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

/// The classes of which an object can match the attribute: those for which the token knows it,
/// and, when it asks for the default, those for which it is emulated.
CK_ULONG classesMatching(CK_VERSION version, CK_ATTRIBUTE_TYPE type, bool asksForDefault)
{
    CK_ULONG classes = kUnreadable;
    for (const Row& row : Post201Attribute) {
        if (row.type == type && (asksForDefault || !(version < row.since))) {
            classes |= row.classes;
        }
    }
    return classes;
}

} // namespace

CK_OBJECT_CLASS classNamedBy(Attributes attributes)
{
    CK_OBJECT_CLASS objectClass = kNone;
    const auto named = std::ranges::find(attributes, CKA_CLASS, &CK_ATTRIBUTE::type);
    if (named != attributes.end() && named->pValue != nullptr &&
        named->ulValueLen == sizeof objectClass) {
        std::memcpy(&objectClass, named->pValue, sizeof objectClass);
    }
    return objectClass;
}

bool NeedLegacyTemplate(CK_VERSION version, Attributes attributes)
{
    return std::ranges::any_of(attributes, [&](const CK_ATTRIBUTE& attribute) {
        return findLack(version, kNone, attribute.type) != nullptr;
    });
}

CK_RV MakeLegacySetTemplate(CK_VERSION version, CK_OBJECT_CLASS objectClass, Attributes attributes,
                            std::vector<CK_ATTRIBUTE>& rewritten)
{
    if (!makeRoom(rewritten, attributes.size())) {
        return CKR_HOST_MEMORY;
    }
    for (const CK_ATTRIBUTE& attribute : attributes) {
        const Row* lack = findLack(version, classMask(objectClass), attribute.type);
        if (lack == nullptr) {
            rewritten.push_back(attribute);
        } else if (lack->onWrite == OnWrite::Refuse) {
            return CKR_ATTRIBUTE_READ_ONLY;
        } else if (lack->onWrite == OnWrite::DropIfDefault && !lack->value.isHeldBy(attribute)) {
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    return CKR_OK;
}

bool isEmulated(CK_VERSION version, CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type)
{
    return findLack(version, classMask(objectClass), type) != nullptr;
}

CK_RV GetDefaultAttribute(CK_ATTRIBUTE& attribute)
{
    const Row* row = std::ranges::find(Post201Attribute, attribute.type, &Row::type);
    if (row == std::end(Post201Attribute)) {
        return CKR_FUNCTION_FAILED;
    }
    if (attribute.pValue != nullptr) {
        if (attribute.ulValueLen < row->value.length) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memset(attribute.pValue, row->value.byte, row->value.length);
    }
    attribute.ulValueLen = row->value.length;
    return CKR_OK;
}

CK_RV makeLegacySearchTemplate(CK_VERSION version, Attributes attributes,
                               std::vector<CK_ATTRIBUTE>& rewritten, CK_ULONG& filter)
{
    if (!makeRoom(rewritten, attributes.size())) {
        return CKR_HOST_MEMORY;
    }
    filter = kNone;
    for (const CK_ATTRIBUTE& attribute : attributes) {
        bool asksForDefault = false;
        if (const Row* lack = findLack(version, kNone, attribute.type)) {
            if (attribute.pValue == nullptr && attribute.ulValueLen != 0) {
                return CKR_ARGUMENTS_BAD;
            }
            asksForDefault = lack->value.isHeldBy(attribute);
            filter &= classesMatching(version, attribute.type, asksForDefault);
        }
        if (!asksForDefault) {
            rewritten.push_back(attribute);
        }
    }
    return CKR_OK;
}

bool passesClassFilter(CK_ULONG filter, CK_OBJECT_CLASS objectClass)
{
    return (filter & classMask(objectClass)) != 0;
}

} // namespace torvik
