#include "CertificateUtil/LowLevelCryptoServices/ObjectIdentifier.h"

#include "Platform/CryptoTools/ErrorQueueGuard.h"

#include <openssl/objects.h>

namespace torvik {
namespace {

std::string nameOf(const ASN1_OBJECT* identifier, const char* (*lookUp)(int))
{
    const ErrorQueueGuard guard;
    // An object that the host registered may lack either name.
    const char* name = lookUp(OBJ_obj2nid(identifier));
    return name ? name : "";
}

} // namespace

std::string dottedForm(const ASN1_OBJECT* identifier)
{
    constexpr int kNumbersOnly = 1;
    const ErrorQueueGuard guard;
    const int length = OBJ_obj2txt(nullptr, 0, identifier, kNumbersOnly);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    return OBJ_obj2txt(text.data(), length + 1, identifier, kNumbersOnly) == length ? text : "";
}

std::string longName(const ASN1_OBJECT* identifier)
{
    return nameOf(identifier, OBJ_nid2ln);
}

std::string shortName(const ASN1_OBJECT* identifier)
{
    return nameOf(identifier, OBJ_nid2sn);
}

} // namespace torvik
