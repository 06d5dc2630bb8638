#pragma once

// Cryptographic primitives over libcrypto. A function answers 0 for success and -1 for failure
// unless its comment says otherwise. Lengths count bytes, outputs are the caller's buffers, and
// nothing is left on libcrypto's error queue.

#include "Platform/Export.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>

using SysHashAlgorithm = std::int32_t;

namespace torvik {

constexpr SysHashAlgorithm kHashMd5 = 2;
constexpr SysHashAlgorithm kHashSha1 = 3;
constexpr SysHashAlgorithm kHashSha224 = 4;
constexpr SysHashAlgorithm kHashSha256 = 5;
constexpr SysHashAlgorithm kHashSha384 = 6;
constexpr SysHashAlgorithm kHashSha512 = 7;

/// The answer of the block ciphers and of SYS_MASK to an argument they do not take.
constexpr int kCryptoRefused = 1;

/// The values of the ciphers' `encrypt` flag.
constexpr int kDecrypt = 0;
constexpr int kEncrypt = 1;

/// The modes of SYS_MASK and SYS_Secure_Memory.
constexpr int kUnwrap = 0;
constexpr int kWrap = 1;

} // namespace torvik

/// A running digest of an algorithm chosen at run time. The caller owns the storage.
struct SysHashContext {
    SysHashAlgorithm algorithm;
    union {
        MD5_CTX md5;
        SHA_CTX sha1;
        SHA256_CTX sha256; ///< Serves SHA-224 too.
    };
};

extern "C" {

// Random bytes

TORVIK_EXPORT int SYS_RAND(unsigned char* out, std::uint32_t length);
TORVIK_EXPORT int SYS_RAND_seed(const void* data, std::uint32_t length);

// Digests

/// MD5, 16 bytes.
TORVIK_EXPORT int SYS_MD5(const void* data, std::size_t length, unsigned char* out);
TORVIK_EXPORT int SYS_MD5_Init(MD5_CTX* context);
TORVIK_EXPORT int SYS_MD5_Update(MD5_CTX* context, const void* data, std::size_t length);
TORVIK_EXPORT int SYS_MD5_Final(unsigned char* out, MD5_CTX* context);

/// SHA-1, 20 bytes.
TORVIK_EXPORT int SYS_SHA1(const void* data, std::size_t length, unsigned char* out);
TORVIK_EXPORT int SYS_SHA1_Init(SHA_CTX* context);
TORVIK_EXPORT int SYS_SHA1_Update(SHA_CTX* context, const void* data, std::size_t length);
TORVIK_EXPORT int SYS_SHA1_Final(unsigned char* out, SHA_CTX* context);

/// SHA-224, 28 bytes.
TORVIK_EXPORT int SYS_SHA224(const void* data, std::size_t length, unsigned char* out);
TORVIK_EXPORT int SYS_SHA224_Init(SHA256_CTX* context);
TORVIK_EXPORT int SYS_SHA224_Update(SHA256_CTX* context, const void* data, std::size_t length);
TORVIK_EXPORT int SYS_SHA224_Final(unsigned char* out, SHA256_CTX* context);

/// SHA-256, 32 bytes.
TORVIK_EXPORT int SYS_SHA256(const void* data, std::size_t length, unsigned char* out);
TORVIK_EXPORT int SYS_SHA256_Init(SHA256_CTX* context);
TORVIK_EXPORT int SYS_SHA256_Update(SHA256_CTX* context, const void* data, std::size_t length);
TORVIK_EXPORT int SYS_SHA256_Final(unsigned char* out, SHA256_CTX* context);

/// The chaining words and the bit count of a running digest.
TORVIK_EXPORT int SYS_SHA1_GetContext(const SHA_CTX* context, std::uint32_t* h0, std::uint32_t* h1,
                                      std::uint32_t* h2, std::uint32_t* h3, std::uint32_t* h4,
                                      std::uint32_t* bitsLow, std::uint32_t* bitsHigh);
TORVIK_EXPORT int SYS_SHA256_GetContext(const SHA256_CTX* context, std::uint32_t* h0,
                                        std::uint32_t* h1, std::uint32_t* h2, std::uint32_t* h3,
                                        std::uint32_t* h4, std::uint32_t* h5, std::uint32_t* h6,
                                        std::uint32_t* h7, std::uint32_t* bitsLow,
                                        std::uint32_t* bitsHigh);

/// SHA-384 and SHA-512 are not offered: these do nothing and answer -1.
TORVIK_EXPORT int SYS_SHA384(const void* data, std::size_t length, unsigned char* out);
TORVIK_EXPORT int SYS_SHA384_Init(SHA512_CTX* context);
TORVIK_EXPORT int SYS_SHA384_Update(SHA512_CTX* context, const void* data, std::size_t length);
TORVIK_EXPORT int SYS_SHA384_Final(unsigned char* out, SHA512_CTX* context);
TORVIK_EXPORT int SYS_SHA512(const void* data, std::size_t length, unsigned char* out);
TORVIK_EXPORT int SYS_SHA512_Init(SHA512_CTX* context);
TORVIK_EXPORT int SYS_SHA512_Update(SHA512_CTX* context, const void* data, std::size_t length);
TORVIK_EXPORT int SYS_SHA512_Final(unsigned char* out, SHA512_CTX* context);
TORVIK_EXPORT int SYS_SHA512_GetContext(const SHA512_CTX* context, std::uint32_t* h0,
                                        std::uint32_t* h1, std::uint32_t* h2, std::uint32_t* h3,
                                        std::uint32_t* h4, std::uint32_t* h5, std::uint32_t* h6,
                                        std::uint32_t* h7, std::uint32_t* bitsLow,
                                        std::uint32_t* bitsHigh);

/// MD2 is not offered: these do nothing and answer 1.
TORVIK_EXPORT int SYS_MD2(const void* data, std::size_t length, unsigned char* out);
TORVIK_EXPORT int SYS_MD2_Init(void* context);
TORVIK_EXPORT int SYS_MD2_Update(void* context, const void* data, std::size_t length);
TORVIK_EXPORT int SYS_MD2_Final(unsigned char* out, void* context);

/// MD5, SHA-1, SHA-224 or SHA-256 by number.
TORVIK_EXPORT int SYS_Hash(SysHashAlgorithm algorithm, const void* data, std::size_t length,
                           unsigned char* out);
TORVIK_EXPORT int SYS_Hash_Init(SysHashAlgorithm algorithm, SysHashContext* context);
TORVIK_EXPORT int SYS_Hash_Update(SysHashContext* context, const void* data, std::size_t length);
TORVIK_EXPORT int SYS_Hash_Final(unsigned char* out, SysHashContext* context);

/// The digest length of any of the six algorithms, or -1.
TORVIK_EXPORT int SYS_Hash_Length(const SysHashContext* context);
TORVIK_EXPORT int SYS_Hash_Algo_Length(SysHashAlgorithm algorithm);

/// libcrypto's descriptor of any of the six algorithms, or null. It is not the caller's to free.
TORVIK_EXPORT const EVP_MD* GetOpenSslMD(SysHashAlgorithm algorithm);

/// HMAC with any of the six algorithms; `out` receives a digest's length.
TORVIK_EXPORT int SYS_HMAC(SysHashAlgorithm algorithm, const void* key, std::size_t keyLength,
                           const void* data, std::size_t dataLength, unsigned char* out);

// Block ciphers. They take whole blocks only (else kCryptoRefused), may work in place and leave
// the caller's IV as it is.

TORVIK_EXPORT int SYS_DES_ecb(const unsigned char* in, std::size_t length, unsigned char* out,
                              const unsigned char* key, int encrypt);
TORVIK_EXPORT int SYS_DES_cbc(const unsigned char* in, std::size_t length, unsigned char* out,
                              const unsigned char* iv, const unsigned char* key, int encrypt);

/// Triple DES: encrypt with key 1, decrypt with key 2, encrypt with key 3.
TORVIK_EXPORT int SYS_DES3_ecb(const unsigned char* in, std::size_t length, unsigned char* out,
                               const unsigned char* key1, const unsigned char* key2,
                               const unsigned char* key3, int encrypt);
TORVIK_EXPORT int SYS_DES3_cbc(const unsigned char* in, std::size_t length, unsigned char* out,
                               const unsigned char* iv, const unsigned char* key1,
                               const unsigned char* key2, const unsigned char* key3, int encrypt);

/// CBC-MAC: `out` receives the last block of the chain, or nothing for an empty input.
TORVIK_EXPORT int SYS_DES_mac(const unsigned char* in, std::size_t length, unsigned char* out,
                              const unsigned char* iv, const unsigned char* key, int encrypt);
TORVIK_EXPORT int SYS_DES3_mac(const unsigned char* in, std::size_t length, unsigned char* out,
                               const unsigned char* iv, const unsigned char* key1,
                               const unsigned char* key2, const unsigned char* key3, int encrypt);

/// AES with a key of 16, 24 or 32 bytes (else kCryptoRefused).
TORVIK_EXPORT int SYS_AES_ecb(const unsigned char* in, std::size_t length, unsigned char* out,
                              const unsigned char* key, std::size_t keyLength, int encrypt);
TORVIK_EXPORT int SYS_AES_cbc(const unsigned char* in, std::size_t length, unsigned char* out,
                              const unsigned char* iv, const unsigned char* key,
                              std::size_t keyLength, int encrypt);

// RSA. Numbers are big-endian and `padding` is one of libcrypto's RSA_*_PADDING.

/// The public operation; `out` receives the length of the modulus. Reports a failure with
/// SYS_crypto_error.
TORVIK_EXPORT int SYS_RSA_exp(const unsigned char* in, std::uint32_t inLength,
                              const unsigned char* e, std::uint32_t eLength, const unsigned char* n,
                              std::uint32_t nLength, unsigned char* out, int padding);

/// The private operation, padded as for a signature; `out` receives the length of p times q.
/// Reports a failure with SYS_crypto_error.
TORVIK_EXPORT int
SYS_RSA_exp_crt(const unsigned char* in, std::uint32_t inLength, const unsigned char* d,
                std::uint32_t dLength, const unsigned char* e, std::uint32_t eLength,
                const unsigned char* p, std::uint32_t pLength, const unsigned char* q,
                std::uint32_t qLength, const unsigned char* dP, std::uint32_t dPLength,
                const unsigned char* dQ, std::uint32_t dQLength, const unsigned char* qInv,
                std::uint32_t qInvLength, unsigned char* out, int padding);

/// Generates a key. Each buffer must hold the length of the modulus; the lengths are outputs only.
/// A failure, reported with SYS_crypto_error, leaves them all untouched.
TORVIK_EXPORT int
SYS_RSA_generate_key(std::uint32_t bits, const unsigned char* e, std::uint32_t eLength,
                     unsigned char* d, std::uint32_t* dLength, unsigned char* p,
                     std::uint32_t* pLength, unsigned char* q, std::uint32_t* qLength,
                     unsigned char* dP, std::uint32_t* dPLength, unsigned char* dQ,
                     std::uint32_t* dQLength, unsigned char* qInv, std::uint32_t* qInvLength,
                     unsigned char* n, std::uint32_t* nLength);

/// OAEP with one algorithm for both the label and MGF1; `out` receives `nLength` bytes.
TORVIK_EXPORT int SYS_RSA_OAEP_Encrypt(const unsigned char* in, std::uint32_t inLength,
                                       const unsigned char* e, std::uint32_t eLength,
                                       const unsigned char* n, std::uint32_t nLength,
                                       const unsigned char* label, std::uint32_t labelLength,
                                       SysHashAlgorithm algorithm, unsigned char* out);

/// 0 for a valid PSS signature. `hash` has the algorithm's length, whatever `hashLength` says.
TORVIK_EXPORT int SYS_RSA_PSS_Verify(const unsigned char* hash, std::uint32_t hashLength,
                                     const unsigned char* signature, std::uint32_t signatureLength,
                                     const unsigned char* e, std::uint32_t eLength,
                                     const unsigned char* n, std::uint32_t nLength, int saltLength,
                                     SysHashAlgorithm algorithm);

/// Writes libcrypto's text for the error code to standard error.
TORVIK_EXPORT void SYS_crypto_error(unsigned long code);

// Secrets in memory. `*outLength` is the capacity on entry and the size of the result on return;
// a null `out` asks for that size alone.

/// kWrap pads with 0x80 and zeros to a multiple of 8 and XORs with the repeated mask; kUnwrap
/// undoes that. The masked form has at most 511 bytes. Every failure answers kCryptoRefused, and
/// too small a capacity is replaced with the length of the masked form.
TORVIK_EXPORT int SYS_MASK(const unsigned char* in, std::uint32_t inLength,
                           const unsigned char* mask, std::uint32_t maskLength, unsigned char* out,
                           std::uint32_t* outLength, std::uint32_t mode);

/// kWrap pads with 0x80 and zeros to a multiple of 16 and applies LocalEncryptMemory; any other
/// mode undoes that.
TORVIK_EXPORT int SYS_Secure_Memory(const unsigned char* in, std::uint32_t inLength,
                                    unsigned char* out, std::uint32_t* outLength,
                                    std::int32_t mode);

/// AES-256-CBC in place, under a key and an IV that the process draws once. Answers as SYS_AES_cbc
/// does, or -1 while no key can be drawn.
TORVIK_EXPORT int LocalEncryptMemory(unsigned char* buffer, std::size_t length);
TORVIK_EXPORT int LocalDecryptMemory(unsigned char* buffer, std::size_t length);

/// Wipes the bytes in a way that no optimisation removes.
TORVIK_EXPORT void SYS_CLEAN(void* buffer, std::uint32_t length);

} // extern "C"
