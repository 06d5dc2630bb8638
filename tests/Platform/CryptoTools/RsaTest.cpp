/*
 * Runs RSA key generation, the raw public and private operations, OAEP encryption and PSS
 * verification. Tests that need a key first call `generate`, which fills the fixture's numbers and
 * lengths; the operation helpers then read those members and write `m_out`, so each result
 * replaces the last. Around each fixture test, a planted error shows whether the calls leave the
 * OpenSSL error queue as they found it. The broken-pipe test stands apart, in a child process.
 */
#include "Platform/CryptoTools/CryptoFixtures.h"
#include "Platform/CryptoTools/CryptoTools.h"
#include "support/ChildProcess.h"

#include <gmock/gmock.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

namespace torvik::test {
namespace {

constexpr std::uint32_t kModulusLength = 128;

class RsaTest : public testing::Test {
protected:
    struct Number {
        // The parentheses make 128 zero bytes; braces would make a single byte of value 128.
        ByteVector bytes = ByteVector(kModulusLength);
        std::uint32_t length = 0;
    };

    // Whatever a test does, the host must find its own error on the queue, and nothing else.
    void SetUp() override
    {
        ERR_clear_error();
        RANDerr(0, ERR_R_DISABLED);
    }

    // ERR_get_error takes the oldest entry first. A call that emptied the queue fails the first
    // check, and one that left its own error behind fails the second.
    void TearDown() override
    {
        EXPECT_EQ(ERR_GET_LIB(ERR_get_error()), ERR_LIB_RAND);
        EXPECT_EQ(ERR_get_error(), 0U);
    }

    int generate(std::uint32_t bits)
    {
        return SYS_RSA_generate_key(bits, m_e.data(), size32(m_e), m_d.bytes.data(), &m_d.length,
                                    m_p.bytes.data(), &m_p.length, m_q.bytes.data(), &m_q.length,
                                    m_dP.bytes.data(), &m_dP.length, m_dQ.bytes.data(),
                                    &m_dQ.length, m_qInv.bytes.data(), &m_qInv.length,
                                    m_n.bytes.data(), &m_n.length);
    }

    // Without padding, the input must be as long as the modulus and, as a number, smaller than it.
    int publicOperation(const ByteVector& in)
    {
        return SYS_RSA_exp(in.data(), size32(in), m_e.data(), size32(m_e), m_n.bytes.data(),
                           m_n.length, m_out.data(), RSA_NO_PADDING);
    }

    int privateOperation(const ByteVector& in)
    {
        return SYS_RSA_exp_crt(in.data(), size32(in), m_d.bytes.data(), m_d.length, m_e.data(),
                               size32(m_e), m_p.bytes.data(), m_p.length, m_q.bytes.data(),
                               m_q.length, m_dP.bytes.data(), m_dP.length, m_dQ.bytes.data(),
                               m_dQ.length, m_qInv.bytes.data(), m_qInv.length, m_out.data(),
                               RSA_NO_PADDING);
    }

    // 65537 as big-endian bytes: 1 * 65536 + 0 * 256 + 1.
    ByteVector m_e{1, 0, 1};
    Number m_d, m_p, m_q, m_dP, m_dQ, m_qInv, m_n;
    ByteVector m_out = ByteVector(kModulusLength);
};

TEST_F(RsaTest, PrivateOperationUndoesThePublicOne)
{
    ASSERT_EQ(generate(1024), 0);
    EXPECT_EQ(m_n.length, kModulusLength);
    // A 1024-bit modulus has a top byte of at least 0x80, so a block that starts with 0x2A is
    // smaller.
    const ByteVector plain(kModulusLength, 0x2A);
    ASSERT_EQ(publicOperation(plain), 0);
    const ByteVector encrypted = m_out;
    EXPECT_NE(encrypted, plain);

    // libcrypto falls back on d when the other numbers give a wrong result, which would hide a
    // mix-up among them. So each road is tried with the other one barred.
    for (Number* spoilt : {&m_d, &m_dP}) {
        // With d altered, only the primes' numbers can give the right answer; with dP altered,
        // only d can. The second flip of the same bit restores the number before the next round.
        spoilt->bytes[1] ^= 1;
        EXPECT_EQ(privateOperation(encrypted), 0);
        EXPECT_EQ(m_out, plain);
        spoilt->bytes[1] ^= 1;
    }
}

TEST_F(RsaTest, FailuresAreReportedAndTouchNoOutput)
{
    // Five calls fail below, and the report must be exactly five lines: two for key sizes out of
    // range, one for an even exponent, and two for operations on the missing key.
    testing::internal::CaptureStderr();
    EXPECT_EQ(generate(8), -1);
    EXPECT_EQ(generate(1U << 30), -1);
    m_e = {4};
    EXPECT_EQ(generate(1024), -1);
    EXPECT_EQ(m_n.length, 0U);
    // Every number is still empty.
    EXPECT_EQ(publicOperation({1}), -1);
    EXPECT_EQ(privateOperation({1}), -1);
    EXPECT_THAT(m_out, testing::Each(0));

    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_THAT(report, testing::MatchesRegex("(OpenSSL error: error:[0-9A-F]+:rsa [^\n]+\n){5}"));
    EXPECT_THAT(report, testing::HasSubstr("key size too small"));
}

TEST(RsaReport, IntoABrokenPipeKillsNoHost)
{
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process, so the
    // report is made in a child. The child answers 0 only if it gets past the report.
    ChildProcess host([] {
        if (!breakStandardError()) {
            return -1;
        }
        SYS_crypto_error(ERR_PACK(ERR_LIB_RSA, 0, RSA_R_KEY_SIZE_TOO_SMALL));
        return 0;
    });
    EXPECT_EQ(host.wait(), 0);
}

TEST_F(RsaTest, OaepUsesTheLabelAndOneDigestThroughout)
{
    ASSERT_EQ(generate(1024), 0);
    const ByteVector label{'l', 'a', 'b'};
    const auto encrypt = [&](const ByteVector& in, SysHashAlgorithm algorithm) {
        return SYS_RSA_OAEP_Encrypt(in.data(), size32(in), m_e.data(), size32(m_e),
                                    m_n.bytes.data(), m_n.length, label.data(), size32(label),
                                    algorithm, m_out.data());
    };
    // OAEP takes two digests and two bytes out of the modulus, which leaves 128 - 2 * 32 - 2 = 62
    // bytes. One byte more must fail.
    const ByteVector longest(kModulusLength - 2 * SHA256_DIGEST_LENGTH - 2, 0x2A);
    EXPECT_EQ(encrypt(longest, 9), -1);
    EXPECT_EQ(encrypt(ByteVector(longest.size() + 1), kHashSha256), -1);
    ASSERT_EQ(encrypt(longest, kHashSha256), 0);

    // The copy keeps input and output apart, as the operation writes to `m_out`. It yields the
    // encoded block with its padding, which libcrypto then decodes with SHA-256 for both the label
    // and the mask; another digest in either place would make that fail.
    ASSERT_EQ(privateOperation(ByteVector(m_out)), 0);
    ByteVector decoded(longest.size());
    EXPECT_EQ(RSA_padding_check_PKCS1_OAEP_mgf1(decoded.data(), static_cast<int>(decoded.size()),
                                                m_out.data(), kModulusLength, kModulusLength,
                                                label.data(), 3, EVP_sha256(), EVP_sha256()),
              longest.size());
    EXPECT_EQ(decoded, longest);
}

TEST_F(RsaTest, PssAcceptsOnlyTheRightSignature)
{
    // A signature of "abc" with SHA-256 and 20 bytes of salt.
    const ByteVector n =
        hexBytes("b5a568bbe37410ae642bc984be75a63dea3ab3adcffd792b528f42458555bbee"
                 "f3bd4cc58f838bbcc19a5b200ba855169f2d7ce58d453a82579d862cb8ef0b89"
                 "2167835ce6caa529fab307aae202f6aa926e8d37b420f32b8f86029aa916ef9f"
                 "b6a911dcbbe36d4c6c9c87052df093f3c8db4f000a247968bd669e2068a2abe5");
    const ByteVector good =
        hexBytes("7f6f4d4352b8813341cb973a97564755bb2f104da68fc1301a858c159b4acf00"
                 "b4a1190b88c7d0a8623ee839b8ca4dca26b5d438ea51c258e93ecc425a5b212d"
                 "48baf2904544f987a8a8603be1522c373d4c1ff9caeb5f21e5e9eb21ab91c4e7"
                 "329c6e50d3e098b54ef5d7b5f987a2b8054546e565fad258792c0888405d9bda");
    ByteVector hash(32);
    SYS_SHA256("abc", 3, hash.data());
    const auto verify = [&](const ByteVector& signature, int salt, SysHashAlgorithm algorithm) {
        return SYS_RSA_PSS_Verify(hash.data(), 0, signature.data(), size32(signature), m_e.data(),
                                  size32(m_e), n.data(), size32(n), salt, algorithm);
    };
    EXPECT_EQ(verify(good, 20, kHashSha256), 0);
    // Each refusal from here on has one thing wrong: the salt length, the digest, an unknown
    // digest number, a signature of 127 bytes, a value equal to the modulus and so out of range,
    // and last the hash, which the lambda sees changed because it captures by reference.
    EXPECT_EQ(verify(good, 32, kHashSha256), -1);
    EXPECT_EQ(verify(good, 20, kHashSha1), -1);
    EXPECT_EQ(verify(good, 20, 9), -1);
    EXPECT_EQ(verify({good.begin() + 1, good.end()}, 20, kHashSha256), -1);
    EXPECT_EQ(verify(n, 20, kHashSha256), -1);
    hash[0] ^= 1;
    EXPECT_EQ(verify(good, 20, kHashSha256), -1);
}

} // namespace
} // namespace torvik::test
