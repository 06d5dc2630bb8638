#include "CertificateUtil/CertificateUtil.h"

#include "CertificateUtil/HighLevelCryptoServices/X509CertificateParser.h"
#include "Platform/CryptoTools/CryptoTools.h"

#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

namespace {

using Certificate = std::unique_ptr<X509Certificate>;

constexpr CK_ULONG kMaxCoordinateSize = 256;
constexpr CK_ULONG kMaxModulusSize = 1024;

/// Null when the bytes are no certificate, or there is no memory.
Certificate parse(const CK_BYTE* der, CK_ULONG length)
{
    try {
        ByteBuffer bytes;
        bytes.SetData(der, length);
        return Certificate(X509CertificateParser().Parse(bytes));
    } catch (...) {
        return nullptr;
    }
}

Certificate parseOrComplain(const CK_BYTE* der, CK_ULONG length)
{
    Certificate certificate = parse(der, length);
    if (!certificate) {
        std::fputs("X509CertificateParser::Parse(cert) failed", stdout);
    }
    return certificate;
}

/// The question's answer; 0 without a certificate, or when the question throws.
template <typename Question>
CK_ULONG ask(const Certificate& parsed, Question question)
{
    try {
        return parsed ? question(*parsed) : 0;
    } catch (...) {
        return 0;
    }
}

/// A value, and the caller's buffer and size for it.
struct Output {
    const void* value;
    CK_ULONG length;
    void* buffer;
    CK_ULONG* size;
};

Output output(const ByteBuffer& value, void* buffer, CK_ULONG* size)
{
    return {value.GetData(), value.GetLength(), buffer, size};
}

Output output(const std::string& text, void* buffer, CK_ULONG* size)
{
    return {text.c_str(), text.size() + 1, buffer, size};
}

/// Writes all of the outputs, or none when one does not fit.
bool deliver(std::initializer_list<Output> outputs)
{
    for (const Output& out : outputs) {
        if (out.buffer && *out.size < out.length) {
            return false;
        }
    }
    for (const Output& out : outputs) {
        *out.size = out.length;
        if (out.buffer && out.length > 0) {
            std::memcpy(out.buffer, out.value, out.length);
        }
    }
    return true;
}

/// Writes the SHA-1 of 04 || X || Y.
bool digestPoint(const CK_BYTE* der, CK_ULONG length, CK_BYTE* digest)
{
    CK_BYTE point[1 + 2 * kMaxCoordinateSize] = {0x04};
    CK_BYTE y[kMaxCoordinateSize];
    CK_ULONG curveSize = 0;
    CK_ULONG xSize = kMaxCoordinateSize;
    CK_ULONG ySize = kMaxCoordinateSize;
    if (!ParseCertificateECKey(der, length, nullptr, &curveSize, point + 1, &xSize, y, &ySize)) {
        return false;
    }
    std::copy_n(y, ySize, point + 1 + xSize);
    return SYS_SHA1(point, 1 + xSize + ySize, digest) == 0;
}

/// Writes the SHA-1 of 00 || modulus.
bool digestModulus(const CK_BYTE* der, CK_ULONG length, CK_BYTE* digest)
{
    CK_BYTE number[1 + kMaxModulusSize] = {0x00};
    CK_ULONG modulusSize = kMaxModulusSize;
    CK_ULONG exponentSize = 0;
    return ParseCertificateKey(der, length, number + 1, &modulusSize, nullptr, &exponentSize) &&
           SYS_SHA1(number, 1 + modulusSize, digest) == 0;
}

std::string labelOf(const X509Certificate& certificate)
{
    std::string subject;
    std::string issuer;
    certificate.GetSubjectCommonName(subject);
    certificate.GetIssuerOrganisation(issuer);
    if (issuer.empty()) {
        certificate.GetIssuerCommonName(issuer);
    }
    return subject + (subject.empty() ? "" : "'s ") + issuer + " ID";
}

/// Not std::tolower, whose answer depends on the host's locale.
std::string lowerCase(std::string text)
{
    for (char& letter : text) {
        if (letter >= 'A' && letter <= 'Z') {
            letter = static_cast<char>(letter - 'A' + 'a');
        }
    }
    return text;
}

} // namespace

CK_ULONG GetCertPublicKeyType(const CK_BYTE* der, CK_ULONG length)
{
    return ask(parse(der, length),
               [](const X509Certificate& certificate) { return certificate.GetPublicKeyType(); });
}

CK_ULONG ParseCertificateKey(const CK_BYTE* der, CK_ULONG length, CK_BYTE* modulus,
                             CK_ULONG* modulusSize, CK_BYTE* exponent, CK_ULONG* exponentSize)
{
    return ask(parse(der, length), [&](const X509Certificate& certificate) {
        RSAPublicKey key;
        certificate.GetPublicKey(key);
        return deliver({output(key.GetModulus(), modulus, modulusSize),
                        output(key.GetPublicExponent(), exponent, exponentSize)});
    });
}

CK_ULONG ParseCertificateECKey(const CK_BYTE* der, CK_ULONG length, char* curve,
                               CK_ULONG* curveSize, CK_BYTE* x, CK_ULONG* xSize, CK_BYTE* y,
                               CK_ULONG* ySize)
{
    return ask(parse(der, length), [&](const X509Certificate& certificate) {
        ECPublicKey key;
        certificate.GetPublicKey(key);
        return deliver({output(key.GetCurveName(), curve, curveSize), output(key.GetQx(), x, xSize),
                        output(key.GetQy(), y, ySize)});
    });
}

CK_ULONG MakeCertificateID(const CK_BYTE* der, CK_ULONG length, CK_BYTE* out, CK_ULONG* size)
{
    if (out) {
        if (*size < SHA_DIGEST_LENGTH) {
            return 0;
        }
        const bool onCurve = GetCertPublicKeyType(der, length) == X509Certificate::kEcKey;
        if (!(onCurve ? digestPoint(der, length, out) : digestModulus(der, length, out))) {
            return 0;
        }
    }
    *size = SHA_DIGEST_LENGTH;
    return 1;
}

CK_ULONG MakeCertificateLabel(const CK_BYTE* der, CK_ULONG length, CK_BYTE* out, CK_ULONG* size)
{
    return ask(parse(der, length), [&](const X509Certificate& certificate) {
        const std::string label = labelOf(certificate);
        if (out && *size > label.size()) {
            std::fill_n(out, *size, 0);
        }
        return deliver({output(label, out, size)});
    });
}

CK_ULONG ParseCertificateValue(const CK_BYTE* der, CK_ULONG length, CK_BYTE* /*unused*/,
                               CK_ULONG* /*unusedSize*/, CK_BYTE* issuer, CK_ULONG* issuerSize,
                               CK_BYTE* subject, CK_ULONG* subjectSize)
{
    return ask(parse(der, length), [&](const X509Certificate& certificate) {
        return deliver({output(certificate.GetSubject(), subject, subjectSize),
                        output(certificate.GetIssuer(), issuer, issuerSize)});
    });
}

CK_ULONG IsCert1LatestThanCert2(const CK_BYTE* der1, CK_ULONG length1, const CK_BYTE* der2,
                                CK_ULONG length2)
{
    return ask(parse(der1, length1), [&](const X509Certificate& first) {
        const Certificate second = parse(der2, length2);
        return second && first.EndsAfter(*second);
    });
}

CK_ULONG IsValidCertificate(const CK_BYTE* der, CK_ULONG length)
{
    return ask(parse(der, length),
               [](const X509Certificate& certificate) { return certificate.IsValid(); });
}

CK_ULONG IsIssuedByCA(const CK_BYTE* der, CK_ULONG length, const CK_BYTE* caDer, CK_ULONG caLength)
{
    return ask(parse(der, length), [&](const X509Certificate& certificate) {
        const Certificate authority = parse(caDer, caLength);
        std::list<X509Certificate*> pool{authority.get()};
        return certificate.GetIssuerCertificate(pool) != nullptr;
    });
}

CK_ULONG IsSCLogonCertificate(const CK_BYTE* der, CK_ULONG length)
{
    return ask(parse(der, length), [](const X509Certificate& certificate) {
        return certificate.IsExtentionExtendedKeyUsageExists(NID_ms_smartcard_login);
    });
}

CK_ULONG IsZRAuthCertificate(const CK_BYTE* der, CK_ULONG length)
{
    return ask(parseOrComplain(der, length), [](const X509Certificate& certificate) {
        const unsigned long usage = certificate.GetCertificateUsage();
        return (usage & KU_DIGITAL_SIGNATURE) && !(usage & KU_NON_REPUDIATION);
    });
}

CK_ULONG IsZRIssuedCertificate(const CK_BYTE* der, CK_ULONG length, const char* needle)
{
    return ask(parseOrComplain(der, length), [&](const X509Certificate& certificate) {
        std::string issuer;
        certificate.GetIssuerCommonName(issuer);
        return needle && lowerCase(issuer).find(lowerCase(needle)) != std::string::npos;
    });
}
