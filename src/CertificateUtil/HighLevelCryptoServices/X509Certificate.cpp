// Ownership, the plain fields and the usage.

#include "CertificateUtil/HighLevelCryptoServices/X509Certificate.h"

#include "Platform/CryptoTools/ErrorQueueGuard.h"

#include <openssl/x509v3.h>

using torvik::ErrorQueueGuard;

namespace {

// Decipher-only, 0x8000 in libcrypto, lies above these eight bits, so the mask drops it.
constexpr unsigned long kUsageBits = 0xFF;
constexpr unsigned long kSigningUsage = KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION;
constexpr int kAnyPurpose = -1;

// The result is a separate certificate that the caller has to free. A null argument and a failed
// copy both give null.
X509* duplicate(X509* certificate)
{
    const ErrorQueueGuard guard;
    return certificate ? X509_dup(certificate) : nullptr;
}

// Maps extended purposes to the KU_ bits they need. SSL server with code signing gives 0x80 | 0x20
// = 0xA0; a purpose without a branch here, such as XKU_ANYEKU, adds nothing.
unsigned long usageImpliedBy(std::uint32_t purposes)
{
    unsigned long usage = 0;
    if (purposes & (XKU_CODE_SIGN | XKU_SSL_CLIENT | XKU_TIMESTAMP | XKU_SMIME)) {
        usage |= KU_DIGITAL_SIGNATURE;
    }
    if (purposes & XKU_OCSP_SIGN) {
        usage |= KU_DIGITAL_SIGNATURE | KU_CRL_SIGN;
    }
    if (purposes & XKU_SSL_SERVER) {
        usage |= KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT;
    }
    return usage;
}

} // namespace

X509Certificate::X509Certificate() = default;

// The extended key usage is not yet being checked at this point, so the usage comes from the key
// usage extension alone. To add the other, call SetCheckExtendedKeyUsage(true) and then
// FillKeyUsage.
X509Certificate::X509Certificate(X509* source)
{
    SetX509(duplicate(source));
}

X509Certificate::X509Certificate(const X509Certificate& other)
{
    *this = other;
}

// The copied extension views stay good because they point into the X509 that both objects now
// share. The usage is copied as last computed, not worked out again.
X509Certificate& X509Certificate::operator=(const X509Certificate& other)
{
    if (this != &other) {
        // The one step that can throw comes before anything has changed.
        extensions = std::list(other.extensions);
        derEncoded = other.derEncoded;
        certificateType = other.certificateType;
        usage = other.usage;
        checkExtendedKeyUsage = other.checkExtendedKeyUsage;
        // Each owner gives back one reference through X509_free, so the copy needs one of its own
        // before it stores the pointer.
        if (other.x509) {
            X509_up_ref(other.x509.get());
        }
        x509.reset(other.x509.get());
    }
    return *this;
}

X509Certificate::~X509Certificate() = default;

void X509Certificate::SetX509(X509* certificate)
{
    // The views point into the old certificate, so they go before it may be freed.
    extensions.clear();
    // Resetting to the pointer already held would free the certificate that is about to be read.
    if (certificate != x509.get()) {
        x509.reset(certificate);
    }
    // Reads the x509 member, so it has to come after the reset.
    FillKeyUsage();
    const int count = certificate ? X509_get_ext_count(certificate) : 0;
    for (int position = 0; position < count; ++position) {
        // The extension still belongs to the certificate; the list only holds views of it, in the
        // certificate's own order.
        if (X509_EXTENSION* extension = X509_get_ext(certificate, position)) {
            extensions.emplace_back().SetX509Extension(extension);
        }
    }
}

X509* X509Certificate::GetX509() const
{
    return x509.get();
}

ECertificateTypes X509Certificate::GetCertificateType() const
{
    return certificateType;
}

void X509Certificate::SetCertificateType(ECertificateTypes type)
{
    certificateType = type;
}

bool X509Certificate::IsDEREncoded() const
{
    return derEncoded;
}

void X509Certificate::SetDEREncoded(bool value)
{
    derEncoded = value;
}

long X509Certificate::GetVersion() const
{
    const ErrorQueueGuard guard;
    return x509 ? X509_get_version(x509.get()) : 0;
}

// Encodes the number as a DER element and strips the header. Serial 128 becomes 02 02 00 80, of
// which 00 80 is returned.
ByteBuffer X509Certificate::GetSerialNumber() const
{
    ByteBuffer serial;
    if (!x509) {
        return serial;
    }
    // libcrypto keeps sign and magnitude; only encoding the number gives back its content bytes.
    const ErrorQueueGuard guard;
    ASN1_INTEGER* number = X509_get_serialNumber(x509.get());
    // The first call only measures; the second writes and must produce the same length.
    const int total = i2d_ASN1_INTEGER(number, nullptr);
    ByteBuffer element;
    element.SetLength(static_cast<unsigned long>(total));
    unsigned char* end = element.GetData();
    if (!end || i2d_ASN1_INTEGER(number, &end) != total) {
        return serial;
    }
    // Encoding moved `end` past the last byte, so reading starts again from the buffer's
    // beginning.
    const unsigned char* content = element.GetData();
    long length = 0;
    int tag = 0;
    int tagClass = 0;
    // Moves `content` past tag and length. Errors and constructed elements give a nonzero answer,
    // which leaves the serial empty.
    if (ASN1_get_object(&content, &length, &tag, &tagClass, total) == 0) {
        serial.SetData(content, static_cast<unsigned long>(length));
    }
    return serial;
}

unsigned long X509Certificate::GetCertificateUsage() const
{
    return usage;
}

// Starts from zero, so a certificate without a key usage extension does not keep the bits of an
// earlier one.
void X509Certificate::FillKeyUsage()
{
    usage = 0;
    if (!x509) {
        return;
    }
    const ErrorQueueGuard guard;
    // Asking for the flags makes libcrypto decode and cache the extensions. They must be tested,
    // since libcrypto reads a missing extension as one that allows everything.
    const std::uint32_t present = X509_get_extension_flags(x509.get());
    if (present & EXFLAG_KUSAGE) {
        usage = X509_get_key_usage(x509.get()) & kUsageBits;
    }
    // Purposes can only add bits. A key usage of 0xC0 stays 0xC0 with code signing, but becomes
    // 0xE0 with SSL server, and IsIdentity then turns false.
    if (checkExtendedKeyUsage && (present & EXFLAG_XKUSAGE)) {
        usage |= usageImpliedBy(X509_get_extended_key_usage(x509.get()));
    }
}

bool X509Certificate::GetCheckExtendedKeyUsage() const
{
    return checkExtendedKeyUsage;
}

void X509Certificate::SetCheckExtendedKeyUsage(bool value)
{
    checkExtendedKeyUsage = value;
}

// Compares the whole value rather than testing bits: 0xC0 passes, while 0x80 and 0xE0 do not. The
// answer is as fresh as the last FillKeyUsage.
bool X509Certificate::IsIdentity() const
{
    return usage == kSigningUsage;
}

bool X509Certificate::IsSignOnly() const
{
    return usage == kSigningUsage;
}

bool X509Certificate::IsExtentionExtendedKeyUsageExists(int nid) const
{
    const ErrorQueueGuard guard;
    if (!x509 || X509_get_ext_by_NID(x509.get(), NID_ext_key_usage, -1) < 0) {
        return false;
    }
    // Answered before decoding, so for -1 an extension that cannot be decoded still counts as
    // present.
    if (nid == kAnyPurpose) {
        return true;
    }
    // Decoding creates a new list that must be freed here. If it fails the list is null, the count
    // is 0 and the answer is false.
    const torvik::OpenSslPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> purposes(
        static_cast<EXTENDED_KEY_USAGE*>(
            X509_get_ext_d2i(x509.get(), NID_ext_key_usage, nullptr, nullptr)));
    const int count = purposes ? sk_ASN1_OBJECT_num(purposes.get()) : 0;
    for (int position = 0; position < count; ++position) {
        // Purposes unknown to libcrypto all map to NID_undef, so asking for that value matches any
        // of them.
        if (OBJ_obj2nid(sk_ASN1_OBJECT_value(purposes.get(), position)) == nid) {
            return true;
        }
    }
    return false;
}
