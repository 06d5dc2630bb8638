#pragma once

#include "CertificateUtil/HighLevelCryptoServices/ByteBuffer.h"
#include "CertificateUtil/HighLevelCryptoServices/X509Extension.h"
#include "CertificateUtil/LowLevelCryptoServices/ECKey.h"
#include "CertificateUtil/LowLevelCryptoServices/RSAKey.h"
#include "Platform/CryptoTools/OpenSslPtr.h"
#include "Platform/Export.h"

#include <openssl/x509.h>

#include <cstdint>
#include <list>
#include <string>

/// A tag that a certificate's owner may give it. The values are the owner's to choose.
enum ECertificateTypes : std::int32_t {};

/// One certificate, or none. Without one, every question has its empty, zero or false answer and
/// text arguments are left alone. No operation changes libcrypto's error queue.
class TORVIK_EXPORT X509Certificate {
public:
    /// The answers of GetPublicKeyType.
    enum KeyType : unsigned long { kOtherKey = 0, kRsaKey = 1, kDsaKey = 2, kEcKey = 3 };

    /// The bits that IsValid adds to its status.
    enum Status : unsigned long { kIssuerOutOfDate = 1, kChainIncomplete = 2, kOutOfDate = 4 };

    X509Certificate();
    /// Holds a duplicate of `source`, which stays the caller's.
    explicit X509Certificate(X509* source);
    /// Copies share libcrypto's certificate, which lives as long as the last of them.
    X509Certificate(const X509Certificate& other);
    X509Certificate& operator=(const X509Certificate& other);
    virtual ~X509Certificate();

    /// Takes ownership of `certificate`, which may be null or the one already held.
    void SetX509(X509* certificate);
    X509* GetX509() const;

    ECertificateTypes GetCertificateType() const;
    void SetCertificateType(ECertificateTypes type);
    bool IsDEREncoded() const;
    void SetDEREncoded(bool value);

    /// The version field: 0 for version 1, 2 for version 3.
    long GetVersion() const;
    /// The content bytes of the DER integer, so with the 00 that keeps a number positive.
    ByteBuffer GetSerialNumber() const;

    // Usage

    /// The key usage as libcrypto's KU_ bits, without decipher-only.
    unsigned long GetCertificateUsage() const;
    /// Computes the usage anew, as SetX509 does.
    void FillKeyUsage();
    /// Whether the extended key usage adds to the usage, from the next time that is computed.
    bool GetCheckExtendedKeyUsage() const;
    void SetCheckExtendedKeyUsage(bool value);
    /// Both: the usage is digital signature and non-repudiation, and nothing else.
    bool IsIdentity() const;
    bool IsSignOnly() const;
    /// Whether the extended key usage lists `nid`; for -1, whether there is that extension at all.
    bool IsExtentionExtendedKeyUsageExists(int nid) const;

    // Public key

    unsigned long GetPublicKeyType() const;
    /// Fills `key` if the public key is an RSA key. Answers 0 either way.
    unsigned long GetPublicKey(RSAPublicKey& key) const;
    /// Fills `key`, the coordinates padded to the field's size, and answers 0; or answers 1.
    unsigned long GetPublicKey(ECPublicKey& key) const;

    // Names

    /// The name's DER encoding.
    ByteBuffer GetIssuer() const;
    ByteBuffer GetSubject() const;

    /// The name's first attribute of that kind in UTF-8, empty when it has none. They answer 0.
    unsigned long GetIssuerCommonName(std::string& text) const;
    unsigned long GetIssuerCountry(std::string& text) const;
    unsigned long GetIssuerEmailAddress(std::string& text) const;
    unsigned long GetIssuerLocality(std::string& text) const;
    unsigned long GetIssuerOrganisation(std::string& text) const;
    unsigned long GetIssuerOrganisationUnit(std::string& text) const;
    unsigned long GetIssuerRegion(std::string& text) const;
    unsigned long GetSubjectCommonName(std::string& text) const;
    unsigned long GetSubjectCountry(std::string& text) const;
    unsigned long GetSubjectEmailAddress(std::string& text) const;
    unsigned long GetSubjectLocality(std::string& text) const;
    unsigned long GetSubjectOrganisation(std::string& text) const;
    unsigned long GetSubjectOrganisationUnit(std::string& text) const;

    // Validity period

    /// As Asn1TimeToString prints it. They answer 0.
    unsigned long GetValidityBegin(std::string& text) const;
    unsigned long GetValidityEnd(std::string& text) const;

    /// As ParseTime reads it.
    void GetNotBefore(int* year, int* month, int* day, int* hour, int* minute, int* second) const;
    void GetNotAfter(int* year, int* month, int* day, int* hour, int* minute, int* second) const;
    void GetNotBefore(int* year, int* month, int* day) const;
    void GetNotAfter(int* year, int* month, int* day) const;

    /// Whether the current time lies within the period.
    bool IsValid() const;
    /// Whether the period ends strictly after the other's, both ends read by ParseTime.
    bool EndsAfter(X509Certificate& other) const;

    /// The digits of a time as they stand, whatever its zone; all zeros for a malformed one. Of the
    /// ranges, only the month's is checked.
    void ParseTime(const ASN1_TIME* time, int* year, int* month, int* day, int* hour, int* minute,
                   int* second) const;
    /// Such as "Jan  2 03:04:05 2030 GMT", or "[invalid date]"; terminated, and cut to fit `size`.
    void Asn1TimeToString(ASN1_TIME* time, char* out, unsigned long size) const;

    // Issuers. Only names, signatures and dates count: no trust, constraints or revocation.

    bool IsSelfSigned() const;
    /// Whether the other's public key verifies this certificate's signature.
    bool IsSignedBy(X509Certificate* other) const;
    /// The pool's first member that has the issuer's name and signed this certificate; null when
    /// there is none or this one is self-signed. Throws a `const char*` if libcrypto's certificate
    /// lacks an issuer name, which a parsed one never does.
    X509Certificate* GetIssuerCertificate(std::list<X509Certificate*>& pool) const;
    /// The chain from the top-most issuer in the pool down to this certificate, complete when it
    /// starts with a self-signed one. Answers 0.
    unsigned long GetCertificateChain(std::list<X509Certificate*>& chain, bool& complete,
                                      std::list<X509Certificate*>& pool);
    /// Whether the chain is complete and all of it valid now. If not, adds the reason to `status`.
    bool IsValid(std::list<X509Certificate*>& pool, unsigned long& status);

private:
    ByteBuffer reserved[2]; ///< Unused, but part of the exported layout.
    std::list<X509Extension> extensions;
    bool derEncoded = false;
    ECertificateTypes certificateType{};
    unsigned long usage = 0;
    bool checkExtendedKeyUsage = false;
    torvik::OpenSslPtr<X509, X509_free> x509;
};
