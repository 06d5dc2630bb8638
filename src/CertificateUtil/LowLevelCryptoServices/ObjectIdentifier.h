#pragma once

#include <openssl/asn1.h>

#include <string>

namespace torvik {

/// Such as "2.5.29.15"; empty when libcrypto cannot print the identifier.
std::string dottedForm(const ASN1_OBJECT* identifier);

/// libcrypto's names for the identifier; those of the undefined object when it does not know it.
std::string longName(const ASN1_OBJECT* identifier);
std::string shortName(const ASN1_OBJECT* identifier);

} // namespace torvik
