// A certificate's issuer and subject names.

#include "CertificateUtil/HighLevelCryptoServices/X509Certificate.h"

#include "Platform/CryptoTools/ErrorQueueGuard.h"

using torvik::ErrorQueueGuard;

namespace {

// OPENSSL_free is a macro and cannot be a template argument, so this function stands in as the
// deleter.
void freeBytes(unsigned char* bytes)
{
    OPENSSL_free(bytes);
}

// The name belongs to the certificate and must not be freed. Null stands for no certificate, which
// both encodingOf and readAttribute accept.
X509_NAME* issuerOf(const X509Certificate& certificate)
{
    return certificate.GetX509() ? X509_get_issuer_name(certificate.GetX509()) : nullptr;
}

X509_NAME* subjectOf(const X509Certificate& certificate)
{
    return certificate.GetX509() ? X509_get_subject_name(certificate.GetX509()) : nullptr;
}

// The bytes are lent by the name, so there is nothing to free. A null name or a failed encoding
// gives an empty buffer.
ByteBuffer encodingOf(X509_NAME* name)
{
    const ErrorQueueGuard guard;
    ByteBuffer der;
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;
    if (name && X509_NAME_get0_der(name, &bytes, &length) == 1) {
        der.SetData(bytes, length);
    }
    return der;
}

// A null name leaves `text` untouched, while a name without the attribute clears it. As the answer
// is 0 in every case, callers can judge only by the text.
unsigned long readAttribute(X509_NAME* name, int nid, std::string& text)
{
    if (!name) {
        return 0;
    }
    const ErrorQueueGuard guard;
    text.clear();
    // The -1 starts the search before the first entry. With two organisational units in the name,
    // only the first is found.
    const int position = X509_NAME_get_index_by_NID(name, nid, -1);
    if (position < 0) {
        return 0;
    }
    unsigned char* bytes = nullptr;
    // Converts from whatever string type the entry uses and allocates the result. On failure the
    // length is negative and `bytes` stays null.
    const int length =
        ASN1_STRING_to_UTF8(&bytes, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, position)));
    // Takes over the allocation before the assignment below, which may throw.
    const torvik::OpenSslPtr<unsigned char, freeBytes> owner(bytes);
    if (length > 0) {
        // Copies by length, so a zero byte inside the value does not cut the text short.
        text.assign(bytes, bytes + length);
    }
    return 0;
}

} // namespace

ByteBuffer X509Certificate::GetIssuer() const
{
    return encodingOf(issuerOf(*this));
}

ByteBuffer X509Certificate::GetSubject() const
{
    return encodingOf(subjectOf(*this));
}

// This getter and those after it differ only in the name and the NID they hand to readAttribute,
// which holds all the rules.
unsigned long X509Certificate::GetIssuerCommonName(std::string& text) const
{
    return readAttribute(issuerOf(*this), NID_commonName, text);
}

unsigned long X509Certificate::GetIssuerCountry(std::string& text) const
{
    return readAttribute(issuerOf(*this), NID_countryName, text);
}

// Looks only at the emailAddress attribute within the name; addresses in an alternative name
// extension are not found.
unsigned long X509Certificate::GetIssuerEmailAddress(std::string& text) const
{
    return readAttribute(issuerOf(*this), NID_pkcs9_emailAddress, text);
}

unsigned long X509Certificate::GetIssuerLocality(std::string& text) const
{
    return readAttribute(issuerOf(*this), NID_localityName, text);
}

unsigned long X509Certificate::GetIssuerOrganisation(std::string& text) const
{
    return readAttribute(issuerOf(*this), NID_organizationName, text);
}

unsigned long X509Certificate::GetIssuerOrganisationUnit(std::string& text) const
{
    return readAttribute(issuerOf(*this), NID_organizationalUnitName, text);
}

// The region is the name's stateOrProvinceName attribute.
unsigned long X509Certificate::GetIssuerRegion(std::string& text) const
{
    return readAttribute(issuerOf(*this), NID_stateOrProvinceName, text);
}

unsigned long X509Certificate::GetSubjectCommonName(std::string& text) const
{
    return readAttribute(subjectOf(*this), NID_commonName, text);
}

unsigned long X509Certificate::GetSubjectCountry(std::string& text) const
{
    return readAttribute(subjectOf(*this), NID_countryName, text);
}

// Like the issuer's, this reads the name alone, so a certificate that has its address only in the
// subject alternative name gives an empty text.
unsigned long X509Certificate::GetSubjectEmailAddress(std::string& text) const
{
    return readAttribute(subjectOf(*this), NID_pkcs9_emailAddress, text);
}

unsigned long X509Certificate::GetSubjectLocality(std::string& text) const
{
    return readAttribute(subjectOf(*this), NID_localityName, text);
}

unsigned long X509Certificate::GetSubjectOrganisation(std::string& text) const
{
    return readAttribute(subjectOf(*this), NID_organizationName, text);
}

unsigned long X509Certificate::GetSubjectOrganisationUnit(std::string& text) const
{
    return readAttribute(subjectOf(*this), NID_organizationalUnitName, text);
}
