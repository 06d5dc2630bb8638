/*
 * Checks the digest and HMAC calls against published vectors and pins down what they refuse. One
 * helper feeds "abc" through a digest's own init, update and final; another compares that road
 * with the one-shot call and the two SYS_Hash roads. The remaining tests look into the running
 * state of SHA-1 and SHA-256, try algorithm numbers that plain hashing refuses, and run HMAC over
 * a wider set.
 */
#include "Platform/CryptoTools/CryptoFixtures.h"
#include "Platform/CryptoTools/CryptoTools.h"

#include <gmock/gmock.h>

#include <array>

namespace torvik::test {
namespace {

// Each step runs only if the one before it answered 0; otherwise `final` is skipped and the answer
// is -1. The split into "a" and "bc" makes the second update continue a partly filled block.
template <typename Context>
int inPieces(int (*init)(Context*), int (*update)(Context*, const void*, std::size_t),
             int (*final)(unsigned char*, Context*), unsigned char* out)
{
    Context context;
    return init(&context) == 0 && update(&context, "a", 1) == 0 && update(&context, "bc", 2) == 0
               ? final(out, &context)
               : -1;
}

/// Checks the four ways to the digest of "abc" (RFC 1321, FIPS 180).
template <typename... Steps>
void expectDigest(SysHashAlgorithm algorithm, std::string_view hex, decltype(SYS_MD5)* oneShot,
                  Steps... steps)
{
    SCOPED_TRACE(algorithm);
    const ByteVector expected = hexBytes(hex);
    // One buffer for each road, exactly as long as the digest: 32 hex digits make 16 bytes for
    // algorithm 2. They start as zeros, so a road that writes nothing fails the comparison at the
    // end.
    std::vector<ByteVector> out(4, ByteVector(expected.size()));
    EXPECT_EQ(oneShot("abc", 3, out[0].data()), 0);
    EXPECT_EQ(inPieces(steps..., out[1].data()), 0);
    EXPECT_EQ(SYS_Hash(algorithm, "abc", 3, out[2].data()), 0);

    SysHashContext context;
    EXPECT_EQ(SYS_Hash_Init(algorithm, &context), 0);
    EXPECT_EQ(SYS_Hash_Length(&context), expected.size());
    EXPECT_EQ(SYS_Hash_Update(&context, "ab", 2), 0);
    EXPECT_EQ(SYS_Hash_Update(&context, "c", 1), 0);
    EXPECT_EQ(SYS_Hash_Final(out[3].data(), &context), 0);
    EXPECT_THAT(out, testing::Each(expected));
}

TEST(Digests, MatchPublishedVectors)
{
    expectDigest(2, "900150983cd24fb0d6963f7d28e17f72", SYS_MD5, SYS_MD5_Init, SYS_MD5_Update,
                 SYS_MD5_Final);
    expectDigest(3, "a9993e364706816aba3e25717850c26c9cd0d89d", SYS_SHA1, SYS_SHA1_Init,
                 SYS_SHA1_Update, SYS_SHA1_Final);
    expectDigest(4, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7", SYS_SHA224,
                 SYS_SHA224_Init, SYS_SHA224_Update, SYS_SHA224_Final);
    expectDigest(5, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", SYS_SHA256,
                 SYS_SHA256_Init, SYS_SHA256_Update, SYS_SHA256_Final);
}

TEST(Digests, ShowTheirChainingWordsAndBitCount)
{
    // Five chaining words, then the bit count, low word first. "abc" fills 3 of a block's 64
    // bytes, so no block has been processed yet: the words still hold their starting values and
    // the count is 3 * 8 = 24.
    std::array<std::uint32_t, 7> a{};
    const auto sha1Words = [&a](const SHA_CTX* context) {
        return SYS_SHA1_GetContext(context, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &a[6]);
    };
    SHA_CTX sha1;
    SYS_SHA1_Init(&sha1);
    SYS_SHA1_Update(&sha1, "abc", 3);
    EXPECT_EQ(sha1Words(nullptr), -1);
    EXPECT_EQ(sha1Words(&sha1), 0);
    EXPECT_THAT(
        a, testing::ElementsAre(0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0, 24, 0));

    // SHA-256 has eight chaining words, so the count moves to the last two places.
    std::array<std::uint32_t, 10> b{};
    const auto sha256Words = [&b](const SHA256_CTX* context) {
        return SYS_SHA256_GetContext(context, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6],
                                     &b[7], &b[8], &b[9]);
    };
    SHA256_CTX sha256;
    SYS_SHA256_Init(&sha256);
    SYS_SHA256_Update(&sha256, "abc", 3);
    EXPECT_EQ(sha256Words(nullptr), -1);
    EXPECT_EQ(sha256Words(&sha256), 0);
    EXPECT_THAT(b, testing::ElementsAre(0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f,
                                        0x9b05688c, 0x1f83d9ab, 0x5be0cd19, 24, 0));
}

TEST(Digests, RefuseWhatIsNotOffered)
{
    ByteVector out(64);
    // Numbers 1 and 8 have no digest length at all, whereas 6 and 7 still report 48 and 64
    // although hashing with them is refused.
    for (const auto& [algorithm, length] : {std::pair{1, -1}, {6, 48}, {7, 64}, {8, -1}}) {
        SCOPED_TRACE(algorithm);
        SysHashContext context{};
        EXPECT_EQ(SYS_Hash(algorithm, "abc", 3, out.data()), -1);
        EXPECT_EQ(SYS_Hash_Init(algorithm, &context), -1);
        EXPECT_EQ(context.algorithm, 0);
        // The refused init left this at 0, so the number is set by hand to reach the checks in
        // update, final and length.
        context.algorithm = algorithm;
        EXPECT_EQ(SYS_Hash_Update(&context, "abc", 3), -1);
        EXPECT_EQ(SYS_Hash_Final(out.data(), &context), -1);
        EXPECT_EQ(SYS_Hash_Length(&context), length);
    }
    EXPECT_EQ(SYS_Hash_Init(kHashSha1, nullptr), -1);
    EXPECT_EQ(SYS_Hash_Update(nullptr, "abc", 3), -1);
    EXPECT_EQ(SYS_Hash_Final(out.data(), nullptr), -1);
    EXPECT_EQ(SYS_Hash_Length(nullptr), -1);
    EXPECT_EQ(SYS_SHA1(nullptr, 3, out.data()), -1);
    EXPECT_EQ(SYS_HMAC(8, "key", 3, "abc", 3, out.data()), -1);
    EXPECT_EQ(SYS_SHA384("abc", 3, out.data()), -1);
    EXPECT_EQ(SYS_SHA512("abc", 3, out.data()), -1);
    EXPECT_EQ(SYS_MD2("abc", 3, out.data()), 1);
    // The refused calls above share this one buffer, long enough for a 64-byte digest, so a stray
    // write by one of them shows here.
    EXPECT_THAT(out, testing::Each(0));
}

TEST(Hmac, MatchesPublishedVectors)
{
    // The second case of RFC 2202 and RFC 4231.
    const std::pair<SysHashAlgorithm, std::string_view> cases[] = {
        {2, "750c783e6ab0b503eaa86e310a5db738"},
        {3, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {4, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
        {5, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {6, "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
            "8e2240ca5e69e2c78b3239ecfab21649"},
        {7, "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
    };
    for (const auto& [algorithm, hex] : cases) {
        // Two hex digits to a byte, so algorithm 6 gets 96 / 2 = 48 bytes. HMAC takes 6 and 7 even
        // though SYS_Hash refuses them.
        ByteVector out(hex.size() / 2);
        EXPECT_EQ(SYS_HMAC(algorithm, "Jefe", 4, "what do ya want for nothing?", 28, out.data()),
                  0);
        EXPECT_EQ(out, hexBytes(hex));
    }

    ByteVector out(16);
    // A null key and null data are accepted when their lengths are 0; the answer is the MAC of an
    // empty message under an empty key.
    EXPECT_EQ(SYS_HMAC(kHashMd5, nullptr, 0, nullptr, 0, out.data()), 0);
    EXPECT_EQ(out, hexBytes("74e6f7298a9c2d168935f58c001bad88"));
}

} // namespace
} // namespace torvik::test
