#include "Platform/CryptoTools/CryptoFixtures.h"
#include "Platform/CryptoTools/CryptoTools.h"

#include <gmock/gmock.h>

#include <functional>

namespace torvik::test {
namespace {

using Cipher = std::function<int(const unsigned char*, std::size_t, unsigned char*, int)>;

/// Encrypts to another buffer, decrypts in place, and tries an empty and a ragged input.
void expectCipher(std::string_view plainHex, std::string_view cipherHex, const Cipher& cipher)
{
    SCOPED_TRACE(cipherHex);
    const ByteVector plain = hexBytes(plainHex);
    ByteVector out(plain.size());
    EXPECT_EQ(cipher(plain.data(), plain.size() - 4, out.data(), kEncrypt), 1);
    EXPECT_EQ(cipher(plain.data(), 0, out.data(), kEncrypt), 0);
    EXPECT_THAT(out, testing::Each(0));

    EXPECT_EQ(cipher(plain.data(), plain.size(), out.data(), kEncrypt), 0);
    EXPECT_EQ(out, hexBytes(cipherHex));
    EXPECT_EQ(cipher(out.data(), out.size(), out.data(), kDecrypt), 0);
    EXPECT_EQ(out, plain);
}

class DesTest : public testing::Test {
protected:
    static constexpr std::string_view kPlain = "4e6f77206973207468652074696d6520666f7220616c6c20";
    const ByteVector m_iv = hexBytes("1234567890abcdef");
    const ByteVector m_keys = hexBytes("0123456789abcdef23456789abcdef01456789abcdef0123");
    const unsigned char* const m_key1 = &m_keys[0];
    const unsigned char* const m_key2 = &m_keys[8];
    const unsigned char* const m_key3 = &m_keys[16];
};

TEST_F(DesTest, MatchesPublishedVectors)
{
    // FIPS 81
    expectCipher(kPlain, "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53",
                 [&](auto in, auto length, auto out, int flag) {
                     return SYS_DES_ecb(in, length, out, m_key1, flag);
                 });
    expectCipher(kPlain, "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6",
                 [&](auto in, auto length, auto out, int flag) {
                     return SYS_DES_cbc(in, length, out, m_iv.data(), m_key1, flag);
                 });
    // SP 800-67
    expectCipher("54686520717566636b2062726f776e20666f78206a756d70",
                 "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900",
                 [&](auto in, auto length, auto out, int flag) {
                     return SYS_DES3_ecb(in, length, out, m_key1, m_key2, m_key3, flag);
                 });
    // ANSI X9.52
    expectCipher(kPlain, "f3c0ff026c023089656fbb169def7edb30ba36075d6f0176",
                 [&](auto in, auto length, auto out, int flag) {
                     return SYS_DES3_cbc(in, length, out, m_iv.data(), m_key1, m_key2, m_key3,
                                         flag);
                 });
}

TEST_F(DesTest, MacIsTheLastBlockOfTheChain)
{
    const ByteVector in = hexBytes(kPlain);
    ByteVector out(8);
    EXPECT_EQ(SYS_DES_mac(in.data(), 0, out.data(), m_iv.data(), m_key1, kEncrypt), 0);
    EXPECT_EQ(SYS_DES_mac(in.data(), 20, out.data(), m_iv.data(), m_key1, kEncrypt), 1);
    EXPECT_THAT(out, testing::Each(0));

    EXPECT_EQ(SYS_DES_mac(in.data(), 24, out.data(), m_iv.data(), m_key1, kEncrypt), 0);
    EXPECT_EQ(out, hexBytes("683788499a7c05f6"));
    EXPECT_EQ(
        SYS_DES3_mac(in.data(), 24, out.data(), m_iv.data(), m_key1, m_key2, m_key3, kEncrypt), 0);
    EXPECT_EQ(out, hexBytes("30ba36075d6f0176"));

    // The flag turns the block operation around, not the chaining.
    const ByteVector zeros(8);
    const ByteVector encrypted = hexBytes("3fa40e8a984d4815");
    EXPECT_EQ(SYS_DES_mac(zeros.data(), 8, out.data(), encrypted.data(), m_key1, kDecrypt), 0);
    EXPECT_EQ(out, hexBytes(kPlain.substr(0, 16)));
}

TEST(Aes, MatchesPublishedVectors)
{
    // SP 800-38A
    constexpr std::string_view kPlain =
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";
    const ByteVector iv = hexBytes("000102030405060708090a0b0c0d0e0f");
    const struct {
        std::string_view key, ecb, cbc;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef",
         "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
    };
    for (const auto& vector : cases) {
        const ByteVector key = hexBytes(vector.key);
        expectCipher(kPlain, vector.ecb, [&](auto in, auto length, auto out, int flag) {
            return SYS_AES_ecb(in, length, out, key.data(), key.size(), flag);
        });
        expectCipher(kPlain, vector.cbc, [&](auto in, auto length, auto out, int flag) {
            return SYS_AES_cbc(in, length, out, iv.data(), key.data(), key.size(), flag);
        });
    }
}

TEST(Aes, RefusesBadArguments)
{
    const ByteVector any(32);
    ByteVector out(32);
    EXPECT_EQ(SYS_AES_ecb(any.data(), 16, out.data(), any.data(), 20, kEncrypt), 1);
    EXPECT_EQ(SYS_AES_ecb(any.data(), 24, out.data(), any.data(), 16, kEncrypt), 1);
    EXPECT_EQ(SYS_AES_ecb(any.data(), 16, out.data(), nullptr, 16, kEncrypt), 1);
    EXPECT_EQ(SYS_AES_cbc(any.data(), 16, out.data(), nullptr, any.data(), 16, kEncrypt), 1);
    EXPECT_THAT(out, testing::Each(0));
}

} // namespace
} // namespace torvik::test
