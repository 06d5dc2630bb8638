/*
 * Decodes a buffer into an X509 and wraps it in a new X509Certificate. The constructor prepares
 * libcrypto once per process, tracked by a flag that all parsers share; Parse itself keeps no
 * state.
 */
#include "CertificateUtil/HighLevelCryptoServices/X509CertificateParser.h"

#include "Platform/CryptoTools/ErrorQueueGuard.h"

#include <openssl/crypto.h>

#include <atomic>
#include <memory>

namespace {

constexpr unsigned char kSequenceTag = V_ASN1_CONSTRUCTED | V_ASN1_SEQUENCE;

// Initialised at compile time, so a parser built during static initialisation already finds it
// false.
constinit std::atomic<bool> g_bIsOpenSSLInitialized = false;

// d2i_X509 advances the local pointer, not the buffer, and ignores bytes after the certificate.
X509* decode(const ByteBuffer& der)
{
    const torvik::ErrorQueueGuard guard;
    const unsigned char* bytes = der.GetData();
    return bytes ? d2i_X509(nullptr, &bytes, static_cast<long>(der.GetLength())) : nullptr;
}

} // namespace

X509CertificateParser::X509CertificateParser()
{
    // Two first parsers may both get here; libcrypto loads the tables once all the same.
    if (!g_bIsOpenSSLInitialized) {
        const torvik::ErrorQueueGuard guard;
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        g_bIsOpenSSLInitialized = true;
    }
}

X509CertificateParser::~X509CertificateParser() = default;

X509Certificate* X509CertificateParser::Parse(ByteBuffer& der) const
{
    auto certificate = std::make_unique<X509Certificate>();
    certificate->SetX509(decode(der));
    certificate->SetDEREncoded(der.GetAt(0) == kSequenceTag);
    // Ownership passes to the caller only on success; otherwise the unique_ptr deletes the empty
    // object.
    return certificate->GetX509() ? certificate.release() : nullptr;
}
