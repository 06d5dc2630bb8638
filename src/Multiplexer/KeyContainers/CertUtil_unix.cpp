#include "Multiplexer/KeyContainers/CertUtil_unix.h"

#include "CertificateUtil/CertificateUtil.h"
#include "CertificateUtil/HighLevelCryptoServices/X509Certificate.h"
#include "Multiplexer/KeyContainers/DerWalk.h"
#include "Multiplexer/Trace/pk2logwrap.h"
#include "Platform/CryptoTools/CryptoTools.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string_view>

namespace {

struct Curve {
    std::string_view name;
    CK_BYTE keySpec;
};

constexpr Curve kCurves[] = {
    {"1 2 840 10045 3 1 7", torvik::kKeySpecP256},
    {"1 3 132 0 34", torvik::kKeySpecP384},
    {"1 3 132 0 35", torvik::kKeySpecP521},
};

constexpr std::string_view kLowerCaseDigits = "0123456789abcdef";
constexpr std::string_view kUpperCaseDigits = "0123456789ABCDEF";

/// Answers the end of what it wrote.
CK_BYTE* writeHex(std::span<const CK_BYTE> bytes, std::string_view digits, CK_BYTE* out)
{
    for (const CK_BYTE byte : bytes) {
        *out++ = static_cast<CK_BYTE>(digits[byte / 16U]);
        *out++ = static_cast<CK_BYTE>(digits[byte % 16U]);
    }
    return out;
}

/// Answers the end of what it wrote.
template <typename Text>
CK_BYTE* writeText(Text text, CK_BYTE* out)
{
    return std::copy(text.begin(), text.end(), out);
}

} // namespace

CK_ULONG GetCertificateUsage()
{
    char text[47];
    std::snprintf(text, sizeof text, "return: 0x%.8X --> %s", 0U, "Default returned value");
    torvik::PKLog1(torvik::kLevelDebug, text, __FILE__, __LINE__, "GetCertificateUsage");
    return 0;
}

CK_BYTE MakeKeySpec(const CK_BYTE* der, CK_ULONG length)
{
    GetCertificateUsage();
    if (GetCertPublicKeyType(der, length) != X509Certificate::kEcKey) {
        return torvik::kKeySpecRsa;
    }
    char name[256];
    CK_ULONG nameSize = sizeof name;
    CK_ULONG xSize = 0;
    CK_ULONG ySize = 0;
    if (ParseCertificateECKey(der, length, name, &nameSize, nullptr, &xSize, nullptr, &ySize)) {
        for (const Curve& curve : kCurves) {
            if (curve.name == name) {
                return curve.keySpec;
            }
        }
    }
    return torvik::kKeySpecUnsupported;
}

CK_ULONG MakeCertGUID(const CK_BYTE* data, std::uint32_t length, CK_BYTE* out, std::uint32_t* size)
{
    const bool fits = out && *size >= torvik::kContainerLabelLength;
    *size = torvik::kContainerLabelLength;
    if (!fits) {
        return 0;
    }
    CK_BYTE digest[SHA_DIGEST_LENGTH] = {};
    if (data && length > 0) {
        SYS_SHA1(data, length, digest);
    }
    const CK_BYTE* next = digest;
    for (const std::size_t groupSize : {4U, 2U, 2U, 2U, 6U}) {
        if (next != digest) {
            *out++ = '-';
        }
        out = writeHex({next, groupSize}, kLowerCaseDigits, out);
        next += groupSize;
    }
    return 1;
}

CK_ULONG MakeCertificateLabelEx(const CK_BYTE* der, std::uint32_t length, CK_BYTE* out,
                                std::uint32_t* size)
{
    const auto fields = der ? torvik::readLabelFields({der, length}) : std::nullopt;
    if (!fields) {
        return 0;
    }
    const std::string_view possessive = fields->subject.empty() ? "" : "'s ";
    const std::string_view separator = " ID - ";
    const std::size_t needed = fields->subject.size() + possessive.size() + fields->issuer.size() +
                               separator.size() + 2 * fields->serial.size();
    if (out) {
        if (*size < needed) {
            return 0;
        }
        out = writeText(fields->subject, out);
        out = writeText(possessive, out);
        out = writeText(fields->issuer, out);
        out = writeText(separator, out);
        writeHex(fields->serial, kUpperCaseDigits, out);
    }
    *size = static_cast<std::uint32_t>(needed);
    return 1;
}

void ConvAsciiMin(const CK_BYTE* bytes, std::uint32_t count, CK_BYTE* out)
{
    writeHex({bytes, count}, kLowerCaseDigits, out);
}
