#include "Platform/CryptoTools/CryptoTools.h"
#include "Platform/CryptoTools/ErrorQueueGuard.h"
#include "Platform/CryptoTools/Wiped.h"

#include <openssl/hmac.h>

#include <utility>

using namespace torvik;

namespace {

/// One digest over libcrypto's low-level calls, whose context is a plain record that the caller
/// can own. They allocate nothing and cannot fail.
template <typename Context>
struct Digest {
    int (*init)(Context*);
    int (*update)(Context*, const void*, std::size_t);
    int (*final)(unsigned char*, Context*);

    int start(Context* context) const { return context != nullptr && init(context) == 1 ? 0 : -1; }

    int add(Context* context, const void* data, std::size_t length) const
    {
        const bool given = context != nullptr && (data != nullptr || length == 0);
        return given && update(context, data, length) == 1 ? 0 : -1;
    }

    int finish(unsigned char* out, Context* context) const
    {
        return context != nullptr && out != nullptr && final(out, context) == 1 ? 0 : -1;
    }

    int hash(const void* data, std::size_t length, unsigned char* out) const
    {
        Wiped<Context> context;
        start(&context);
        return add(&context, data, length) == 0 ? finish(out, &context) : -1;
    }
};

constexpr Digest<MD5_CTX> kMd5{MD5_Init, MD5_Update, MD5_Final};
constexpr Digest<SHA_CTX> kSha1{SHA1_Init, SHA1_Update, SHA1_Final};
constexpr Digest<SHA256_CTX> kSha224{SHA224_Init, SHA224_Update, SHA224_Final};
constexpr Digest<SHA256_CTX> kSha256{SHA256_Init, SHA256_Update, SHA256_Final};

static_assert(offsetof(SysHashContext, md5) == sizeof(SysHashAlgorithm));

/// Runs `action` on the algorithm's digest and its member of the context; -1 when there is none.
template <typename Action>
int withDigest(SysHashAlgorithm algorithm, SysHashContext& context, Action action)
{
    switch (algorithm) {
    case kHashMd5:
        return action(kMd5, &context.md5);
    case kHashSha1:
        return action(kSha1, &context.sha1);
    case kHashSha224:
        return action(kSha224, &context.sha256);
    case kHashSha256:
        return action(kSha256, &context.sha256);
    default:
        return -1;
    }
}

} // namespace

int SYS_MD5(const void* data, std::size_t length, unsigned char* out)
{
    return kMd5.hash(data, length, out);
}

int SYS_MD5_Init(MD5_CTX* context)
{
    return kMd5.start(context);
}

int SYS_MD5_Update(MD5_CTX* context, const void* data, std::size_t length)
{
    return kMd5.add(context, data, length);
}

int SYS_MD5_Final(unsigned char* out, MD5_CTX* context)
{
    return kMd5.finish(out, context);
}

int SYS_SHA1(const void* data, std::size_t length, unsigned char* out)
{
    return kSha1.hash(data, length, out);
}

int SYS_SHA1_Init(SHA_CTX* context)
{
    return kSha1.start(context);
}

int SYS_SHA1_Update(SHA_CTX* context, const void* data, std::size_t length)
{
    return kSha1.add(context, data, length);
}

int SYS_SHA1_Final(unsigned char* out, SHA_CTX* context)
{
    return kSha1.finish(out, context);
}

int SYS_SHA1_GetContext(const SHA_CTX* context, std::uint32_t* h0, std::uint32_t* h1,
                        std::uint32_t* h2, std::uint32_t* h3, std::uint32_t* h4,
                        std::uint32_t* bitsLow, std::uint32_t* bitsHigh)
{
    if (context == nullptr) {
        return -1;
    }
    *h0 = context->h0;
    *h1 = context->h1;
    *h2 = context->h2;
    *h3 = context->h3;
    *h4 = context->h4;
    *bitsLow = context->Nl;
    *bitsHigh = context->Nh;
    return 0;
}

int SYS_SHA224(const void* data, std::size_t length, unsigned char* out)
{
    return kSha224.hash(data, length, out);
}

int SYS_SHA224_Init(SHA256_CTX* context)
{
    return kSha224.start(context);
}

int SYS_SHA224_Update(SHA256_CTX* context, const void* data, std::size_t length)
{
    return kSha224.add(context, data, length);
}

int SYS_SHA224_Final(unsigned char* out, SHA256_CTX* context)
{
    return kSha224.finish(out, context);
}

int SYS_SHA256(const void* data, std::size_t length, unsigned char* out)
{
    return kSha256.hash(data, length, out);
}

int SYS_SHA256_Init(SHA256_CTX* context)
{
    return kSha256.start(context);
}

int SYS_SHA256_Update(SHA256_CTX* context, const void* data, std::size_t length)
{
    return kSha256.add(context, data, length);
}

int SYS_SHA256_Final(unsigned char* out, SHA256_CTX* context)
{
    return kSha256.finish(out, context);
}

int SYS_SHA256_GetContext(const SHA256_CTX* context, std::uint32_t* h0, std::uint32_t* h1,
                          std::uint32_t* h2, std::uint32_t* h3, std::uint32_t* h4,
                          std::uint32_t* h5, std::uint32_t* h6, std::uint32_t* h7,
                          std::uint32_t* bitsLow, std::uint32_t* bitsHigh)
{
    if (context == nullptr) {
        return -1;
    }
    *h0 = context->h[0];
    *h1 = context->h[1];
    *h2 = context->h[2];
    *h3 = context->h[3];
    *h4 = context->h[4];
    *h5 = context->h[5];
    *h6 = context->h[6];
    *h7 = context->h[7];
    *bitsLow = context->Nl;
    *bitsHigh = context->Nh;
    return 0;
}

int SYS_Hash(SysHashAlgorithm algorithm, const void* data, std::size_t length, unsigned char* out)
{
    Wiped<SysHashContext> context;
    const bool fed =
        SYS_Hash_Init(algorithm, &context) == 0 && SYS_Hash_Update(&context, data, length) == 0;
    return fed ? SYS_Hash_Final(out, &context) : -1;
}

int SYS_Hash_Init(SysHashAlgorithm algorithm, SysHashContext* context)
{
    if (context == nullptr) {
        return -1;
    }
    return withDigest(algorithm, *context, [=](const auto& digest, auto* inner) {
        context->algorithm = algorithm;
        return digest.start(inner);
    });
}

int SYS_Hash_Update(SysHashContext* context, const void* data, std::size_t length)
{
    if (context == nullptr) {
        return -1;
    }
    return withDigest(context->algorithm, *context, [=](const auto& digest, auto* inner) {
        return digest.add(inner, data, length);
    });
}

int SYS_Hash_Final(unsigned char* out, SysHashContext* context)
{
    if (context == nullptr) {
        return -1;
    }
    return withDigest(context->algorithm, *context,
                      [=](const auto& digest, auto* inner) { return digest.finish(out, inner); });
}

int SYS_Hash_Length(const SysHashContext* context)
{
    return context == nullptr ? -1 : SYS_Hash_Algo_Length(context->algorithm);
}

int SYS_Hash_Algo_Length(SysHashAlgorithm algorithm)
{
    const EVP_MD* digest = GetOpenSslMD(algorithm);
    return digest == nullptr ? -1 : EVP_MD_size(digest);
}

const EVP_MD* GetOpenSslMD(SysHashAlgorithm algorithm)
{
    switch (algorithm) {
    case kHashMd5:
        return EVP_md5();
    case kHashSha1:
        return EVP_sha1();
    case kHashSha224:
        return EVP_sha224();
    case kHashSha256:
        return EVP_sha256();
    case kHashSha384:
        return EVP_sha384();
    case kHashSha512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

int SYS_HMAC(SysHashAlgorithm algorithm, const void* key, std::size_t keyLength, const void* data,
             std::size_t dataLength, unsigned char* out)
{
    // To libcrypto a null key is not an empty key but none at all.
    if (keyLength == 0) {
        key = "";
    }
    const EVP_MD* digest = GetOpenSslMD(algorithm);
    if (digest == nullptr || key == nullptr || !std::in_range<int>(keyLength) ||
        (data == nullptr && dataLength != 0) || out == nullptr) {
        return -1;
    }
    const ErrorQueueGuard errors;
    const auto* bytes = static_cast<const unsigned char*>(data);
    return HMAC(digest, key, static_cast<int>(keyLength), bytes, dataLength, out, nullptr) !=
                   nullptr
               ? 0
               : -1;
}
