/*
 * Keeps a borrowed extension pointer beside a copy of its critical flag. The text getters go back
 * to the extension's object identifier on each call, while the flag is read once, when the
 * extension is set.
 */
#include "CertificateUtil/HighLevelCryptoServices/X509Extension.h"

#include "CertificateUtil/LowLevelCryptoServices/ObjectIdentifier.h"

X509Extension::X509Extension() = default;
X509Extension::~X509Extension() = default;

X509_EXTENSION* X509Extension::GetX509Extension() const
{
    return extension;
}

// A null value ends the view and makes the flag false.
void X509Extension::SetX509Extension(X509_EXTENSION* value)
{
    extension = value;
    critical = value && X509_EXTENSION_get_critical(value) == 1;
}

bool X509Extension::IsCritical() const
{
    return critical;
}

// Changes only this view's flag, not the extension itself, and lasts until SetX509Extension is
// next called.
void X509Extension::SetCritical(bool value)
{
    critical = value;
}

unsigned long X509Extension::GetName(std::string& name) const
{
    if (extension) {
        const ASN1_OBJECT* identifier = X509_EXTENSION_get_object(extension);
        name = torvik::longName(identifier) + " ( " + torvik::dottedForm(identifier) + " )";
    }
    return 0;
}

unsigned long X509Extension::GetShortName(std::string& name) const
{
    if (extension) {
        name = torvik::shortName(X509_EXTENSION_get_object(extension));
    }
    return 0;
}

unsigned long X509Extension::GetOid(std::string& oid) const
{
    if (extension) {
        oid = torvik::dottedForm(X509_EXTENSION_get_object(extension));
    }
    return 0;
}
