#include "Platform/CryptoTools/CryptoTools.h"
#include "Platform/CryptoTools/ErrorQueueGuard.h"
#include "Platform/CryptoTools/OpenSslPtr.h"
#include "Platform/CryptoTools/SecretBytes.h"
#include "Platform/NrvLog/LogOutputs.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdio>
#include <new>
#include <utility>

using namespace torvik;

namespace {

using Number = OpenSslPtr<BIGNUM, BN_clear_free>;
using Key = OpenSslPtr<RSA, RSA_free>;

/// Whether libcrypto, which counts in int, can be given these bytes. Like any other failure here,
/// a refusal leaves its reason on the error queue.
bool readable(const unsigned char* bytes, std::uint32_t length)
{
    if ((bytes == nullptr && length != 0) || !std::in_range<int>(length)) {
        RSAerr(0, ERR_R_PASSED_INVALID_ARGUMENT);
        return false;
    }
    return true;
}

bool writable(const void* out)
{
    if (out == nullptr) {
        RSAerr(0, ERR_R_PASSED_NULL_PARAMETER);
    }
    return out != nullptr;
}

int reportFailure()
{
    SYS_crypto_error(ERR_peek_last_error());
    return -1;
}

Number number(const unsigned char* bytes, std::uint32_t length)
{
    return Number(readable(bytes, length) ? BN_bin2bn(bytes, static_cast<int>(length), nullptr)
                                          : nullptr);
}

Number product(const Number& a, const Number& b)
{
    const OpenSslPtr<BN_CTX, BN_CTX_free> scratch(BN_CTX_new());
    Number result(BN_new());
    if (!a || !b || !scratch || !result ||
        BN_mul(result.get(), a.get(), b.get(), scratch.get()) != 1) {
        return nullptr;
    }
    return result;
}

// The RSA_set0 calls take over their numbers, and fail only when one that they need is null.

/// Null when n or e is; a public key has no d.
Key makeKey(Number n, Number e, Number d = nullptr)
{
    Key key(n && e ? RSA_new() : nullptr);
    if (key) {
        RSA_set0_key(key.get(), n.release(), e.release(), d.release());
    }
    return key;
}

Key makePrivateKey(Number d, Number e, Number p, Number q, Number dP, Number dQ, Number qInv)
{
    if (!d || !dP || !dQ || !qInv) {
        return nullptr;
    }
    Key key = makeKey(product(p, q), std::move(e), std::move(d));
    if (key) {
        RSA_set0_factors(key.get(), p.release(), q.release());
        RSA_set0_crt_params(key.get(), dP.release(), dQ.release(), qInv.release());
    }
    return key;
}

/// Runs RSA_public_encrypt or RSA_private_encrypt and reports a failure, a null key included.
int exponentiate(decltype(RSA_public_encrypt)& operation, const Key& key, const unsigned char* in,
                 std::uint32_t inLength, unsigned char* out, int padding)
{
    const bool done = key && readable(in, inLength) && writable(out) &&
                      operation(static_cast<int>(inLength), in, out, key.get(), padding) > 0;
    return done ? 0 : reportFailure();
}

Key generateKey(std::uint32_t bits, const Number& e)
{
    if (!e) {
        return nullptr;
    }
    // The search for primes would never end, or not in a lifetime.
    if (BN_is_odd(e.get()) == 0 || bits > OPENSSL_RSA_MAX_MODULUS_BITS) {
        RSAerr(0, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    Key key(RSA_new());
    if (!key || RSA_generate_key_ex(key.get(), static_cast<int>(bits), e.get(), nullptr) != 1) {
        return nullptr;
    }
    return key;
}

/// Room for one block of the modulus' length; empty when there is none to be had.
SecretBytes blockFor(std::uint32_t nLength)
{
    try {
        return SecretBytes(std::in_range<int>(nLength) ? nLength : 0);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

bool encodeOaep(SecretBytes& block, const unsigned char* in, std::uint32_t inLength,
                const unsigned char* label, std::uint32_t labelLength, const EVP_MD* digest)
{
    const ErrorQueueGuard errors;
    return readable(in, inLength) && readable(label, labelLength) &&
           RSA_padding_add_PKCS1_OAEP_mgf1(block.data(), static_cast<int>(block.size()), in,
                                           static_cast<int>(inLength), label,
                                           static_cast<int>(labelLength), digest, digest) == 1;
}

} // namespace

int SYS_RSA_exp(const unsigned char* in, std::uint32_t inLength, const unsigned char* e,
                std::uint32_t eLength, const unsigned char* n, std::uint32_t nLength,
                unsigned char* out, int padding)
{
    const ErrorQueueGuard errors;
    const Key key = makeKey(number(n, nLength), number(e, eLength));
    return exponentiate(RSA_public_encrypt, key, in, inLength, out, padding);
}

int SYS_RSA_exp_crt(const unsigned char* in, std::uint32_t inLength, const unsigned char* d,
                    std::uint32_t dLength, const unsigned char* e, std::uint32_t eLength,
                    const unsigned char* p, std::uint32_t pLength, const unsigned char* q,
                    std::uint32_t qLength, const unsigned char* dP, std::uint32_t dPLength,
                    const unsigned char* dQ, std::uint32_t dQLength, const unsigned char* qInv,
                    std::uint32_t qInvLength, unsigned char* out, int padding)
{
    const ErrorQueueGuard errors;
    const Key key = makePrivateKey(number(d, dLength), number(e, eLength), number(p, pLength),
                                   number(q, qLength), number(dP, dPLength), number(dQ, dQLength),
                                   number(qInv, qInvLength));
    return exponentiate(RSA_private_encrypt, key, in, inLength, out, padding);
}

int SYS_RSA_generate_key(std::uint32_t bits, const unsigned char* e, std::uint32_t eLength,
                         unsigned char* d, std::uint32_t* dLength, unsigned char* p,
                         std::uint32_t* pLength, unsigned char* q, std::uint32_t* qLength,
                         unsigned char* dP, std::uint32_t* dPLength, unsigned char* dQ,
                         std::uint32_t* dQLength, unsigned char* qInv, std::uint32_t* qInvLength,
                         unsigned char* n, std::uint32_t* nLength)
{
    const struct {
        const BIGNUM* (*get)(const RSA*);
        unsigned char* bytes;
        std::uint32_t* length;
    } outputs[] = {
        {RSA_get0_d, d, dLength},      {RSA_get0_p, p, pLength},
        {RSA_get0_q, q, qLength},      {RSA_get0_dmp1, dP, dPLength},
        {RSA_get0_dmq1, dQ, dQLength}, {RSA_get0_iqmp, qInv, qInvLength},
        {RSA_get0_n, n, nLength},
    };

    const ErrorQueueGuard errors;
    for (const auto& output : outputs) {
        if (!writable(output.bytes) || !writable(output.length)) {
            return reportFailure();
        }
    }
    const Key key = generateKey(bits, number(e, eLength));
    if (!key) {
        return reportFailure();
    }
    for (const auto& output : outputs) {
        *output.length = static_cast<std::uint32_t>(BN_bn2bin(output.get(key.get()), output.bytes));
    }
    return 0;
}

int SYS_RSA_OAEP_Encrypt(const unsigned char* in, std::uint32_t inLength, const unsigned char* e,
                         std::uint32_t eLength, const unsigned char* n, std::uint32_t nLength,
                         const unsigned char* label, std::uint32_t labelLength,
                         SysHashAlgorithm algorithm, unsigned char* out)
{
    SecretBytes block = blockFor(nLength);
    const EVP_MD* digest = GetOpenSslMD(algorithm);
    if (block.empty() || digest == nullptr ||
        !encodeOaep(block, in, inLength, label, labelLength, digest)) {
        return -1;
    }
    return SYS_RSA_exp(block.data(), nLength, e, eLength, n, nLength, out, RSA_NO_PADDING);
}

int SYS_RSA_PSS_Verify(const unsigned char* hash, std::uint32_t /*hashLength*/,
                       const unsigned char* signature, std::uint32_t signatureLength,
                       const unsigned char* e, std::uint32_t eLength, const unsigned char* n,
                       std::uint32_t nLength, int saltLength, SysHashAlgorithm algorithm)
{
    SecretBytes block = blockFor(nLength);
    const EVP_MD* digest = GetOpenSslMD(algorithm);
    if (block.empty() || digest == nullptr || hash == nullptr || signature == nullptr ||
        signatureLength != nLength) {
        return -1;
    }
    const ErrorQueueGuard errors;
    const Key key = makeKey(number(n, nLength), number(e, eLength));
    const bool valid = key &&
                       RSA_public_decrypt(static_cast<int>(signatureLength), signature,
                                          block.data(), key.get(), RSA_NO_PADDING) > 0 &&
                       RSA_verify_PKCS1_PSS(key.get(), hash, digest, block.data(), saltLength) == 1;
    return valid ? 0 : -1;
}

void SYS_crypto_error(unsigned long code)
{
    // libcrypto acts on the first such request only.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    std::array<char, sizeof "OpenSSL error: \n" + sizeof text> line{};
    std::snprintf(line.data(), line.size(), "OpenSSL error: %s\n", text.data());
    writeToStdErr(line.data());
}
