/*
 * Runs real cryptographic operations on a SoftHSM token through the module and checks the results
 * against OpenSSL. The fixture starts the module, logs in and provides fetch(), which gets each
 * output in two calls. Tests register sensitive bytes with secret(), and TearDown() searches both
 * logs for them once the test body is done. Keys are generated as extractable so that their values
 * can be read back and the same computation repeated outside the token.
 */
#include "support/ModuleTest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace torvik::test {
namespace {

/// CKM_AES_KEY_WRAP, which is newer than our header.
constexpr CK_MECHANISM_TYPE kAesKeyWrap = 0x2109;

Bytes sha256(const Bytes& data)
{
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

Bytes encrypted(const EVP_CIPHER* cipher, const Bytes& key, const CK_BYTE* iv, const Bytes& data)
{
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
        EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // OpenSSL refuses the key wrap ciphers at initialisation unless this flag is set on the
    // context first.
    EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // Padding or wrapping makes the output longer than the input, so there is room to spare until
    // the real length is known.
    Bytes result(data.size() + 2UL * EVP_MAX_BLOCK_LENGTH);
    int length = 0;
    int rest = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(context.get(), cipher, nullptr, key.data(), iv), 1);
    EVP_EncryptUpdate(context.get(), result.data(), &length, data.data(),
                      static_cast<int>(data.size()));
    // The final part goes right behind the first, and the sum of both lengths is the true size.
    // With the default padding, 41 bytes become 48.
    EVP_EncryptFinal_ex(context.get(), result.data() + length, &rest);
    result.resize(static_cast<std::size_t>(length) + static_cast<std::size_t>(rest));
    return result;
}

Bytes joined(Bytes first, const Bytes& second)
{
    std::ranges::copy(second, std::back_inserter(first));
    return first;
}

/// For a modulus of 2048 bits and the exponent 65537.
bool isRsaSignature(const Bytes& modulus, const Bytes& data, const Bytes& signature)
{
    // Builds the DER form of an RSA public key by hand. The modulus must have exactly 256 bytes
    // with its top bit set, hence the leading zero byte and an integer length of 0x101. The
    // sequence length 0x10A is 266: 4 + 257 bytes for the modulus and 5 for the exponent.
    const Bytes der =
        joined(joined({0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00}, modulus),
               {0x02, 0x03, 0x01, 0x00, 0x01});
    const CK_BYTE* next = der.data();
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_PublicKey(EVP_PKEY_RSA, nullptr, &next, static_cast<long>(der.size())), EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(),
                            data.size()) == 1;
}

// Upper case without separators, the notation in which the logs are searched.
std::string hex(const Bytes& bytes)
{
    std::string text;
    for (const CK_BYTE byte : bytes) {
        text += "0123456789ABCDEF"[byte / 16];
        text += "0123456789ABCDEF"[byte % 16];
    }
    return text;
}

/// SoftHSM behind another library, in MultiThreading mode and with both logs on. In the end the
/// lock must be free, and neither log may hold what a test has marked as secret.
class OnSoftHsm : public ModuleTest {
protected:
    void SetUp() override
    {
        // The token, the library, the setting and both logs are prepared before start(), and a
        // session is opened and logged in only after it.
        addToken();
        addLibrary(m_library);
        set("MultiThreading", 1);
        trace.enable();
        cardLog.enable();
        start(mutexes.arguments());
        session = openSession(slotOf(kSoftHsmLabel));
        login(session);
    }

    void TearDown() override
    {
        EXPECT_EQ(mutexes.held(), 0);
        const std::string logs = trace.text() + cardLog.text();
        for (const Bytes& bytes : m_secrets) {
            // The search goes by pieces of 8 bytes, so a log that holds only part of a secret is
            // caught too: any 15 consecutive bytes contain a whole piece. Bytes behind the last
            // full piece are not searched for, and a secret shorter than 8 bytes is not searched
            // for at all.
            for (std::size_t start = 0; start + 8 <= bytes.size(); start += 8) {
                const Bytes piece(&bytes[start], &bytes[start] + 8);
                EXPECT_EQ(logs.find(hex(piece)), std::string::npos) << hex(bytes);
                // The same piece as raw characters, for a log that writes printable data as text.
                EXPECT_EQ(logs.find({piece.begin(), piece.end()}), std::string::npos) << hex(bytes);
            }
        }
        ModuleTest::TearDown();
        // This mode leaves the library initialised, with a token folder that is about to go.
        Module(RTLD_LOCAL, m_library)->C_Finalize(nullptr);
    }

    // Returns a copy, so a caller can wrap a value in place and stays independent of the growth of
    // m_secrets.
    Bytes secret(const Bytes& bytes) { return m_secrets.emplace_back(bytes); }

    /// The output of a call, fetched as applications do: the length first.
    template <class Function, class... Inputs>
    Bytes fetch(Function function, Inputs... inputs)
    {
        CK_ULONG length = 0;
        requireOk(function(session, inputs..., nullptr, &length), "asking for the length");
        // The extra byte keeps data() non-null when the length is 0; a null pointer would ask for
        // the length again instead of finishing the operation. The token is still told the length
        // it gave.
        Bytes output(length + 1);
        requireOk(function(session, inputs..., output.data(), &length), "fetching the output");
        // The first answer may be an upper bound, so the output is cut to what the second call
        // reports.
        output.resize(length);
        return output;
    }

    // Not sensitive and extractable, so that valueOfKey() can read the key. The last attribute is
    // the caller's, such as the length or a label.
    static Attributes aesKey(const Attribute& more)
    {
        return {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_KEY_TYPE, CKK_AES}, {CKA_SENSITIVE, false},
                {CKA_EXTRACTABLE, true},     {CKA_DERIVE, true},      more};
    }

    std::pair<CK_OBJECT_HANDLE, Bytes> generateAesKey()
    {
        CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
        Template t(aesKey({CKA_VALUE_LEN, 16UL}));
        CK_OBJECT_HANDLE key = 0;
        requireOk(p11()->C_GenerateKey(session, &mechanism, t.data(), t.size(), &key), "AES key");
        return {key, valueOfKey(key)};
    }

    // Registers each value it reads, so the key must stay out of the logs although the token gives
    // it away.
    Bytes valueOfKey(CK_OBJECT_HANDLE key)
    {
        return secret(readAttribute(session, key, CKA_VALUE).value);
    }

    CK_SESSION_HANDLE session{};
    // 41 bytes: two AES blocks and 9 bytes, so padding and the final call have work to do.
    Bytes message = bytesOf("A message that ends inside a cipher block");

private:
    std::filesystem::path m_library = setUpSoftHsm();
    std::vector<Bytes> m_secrets;
};

// Signatures are checked by OpenSSL and by the token itself. Each init call is repeated because a
// completed operation ends its state in the session.
TEST_F(OnSoftHsm, AGeneratedRsaPairSignsVerifiesAndDecrypts)
{
    CK_MECHANISM generation{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Template publicPart{{CKA_MODULUS_BITS, 2048UL}, {CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}}};
    Template privatePart{{CKA_SIGN, true}, {CKA_DECRYPT, true}};
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    ASSERT_EQ(p11()->C_GenerateKeyPair(session, &generation, publicPart.data(), publicPart.size(),
                                       privatePart.data(), privatePart.size(), &publicKey,
                                       &privateKey),
              CKR_OK);

    CK_MECHANISM signing{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11()->C_SignInit(session, &signing, privateKey), CKR_OK);
    Bytes signature = fetch(p11()->C_Sign, message.data(), message.size());
    EXPECT_TRUE(
        isRsaSignature(readAttribute(session, publicKey, CKA_MODULUS).value, message, signature));
    EXPECT_THAT(trace.text(), testing::HasSubstr(hex(signature)));

    ASSERT_EQ(p11()->C_SignInit(session, &signing, privateKey), CKR_OK);
    ASSERT_EQ(p11()->C_SignUpdate(session, message.data(), message.size()), CKR_OK);
    // PKCS #1 v1.5 signatures are deterministic, so signing in parts must give the same bytes as
    // the single call.
    EXPECT_EQ(fetch(p11()->C_SignFinal), signature);

    ASSERT_EQ(p11()->C_VerifyInit(session, &signing, publicKey), CKR_OK);
    ASSERT_EQ(p11()->C_VerifyUpdate(session, message.data(), message.size()), CKR_OK);
    EXPECT_EQ(p11()->C_VerifyFinal(session, signature.data(), signature.size()), CKR_OK);
    ASSERT_EQ(p11()->C_VerifyInit(session, &signing, publicKey), CKR_OK);
    // Only the first 5 bytes of the message are passed, so the signature no longer matches.
    EXPECT_EQ(p11()->C_Verify(session, message.data(), 5, signature.data(), signature.size()),
              CKR_SIGNATURE_INVALID);

    CK_MECHANISM transport{CKM_RSA_PKCS, nullptr, 0};
    Bytes sessionKey = secret(sha256(bytesOf("session key")));
    ASSERT_EQ(p11()->C_EncryptInit(session, &transport, publicKey), CKR_OK);
    Bytes envelope = fetch(p11()->C_Encrypt, sessionKey.data(), sessionKey.size());
    ASSERT_EQ(p11()->C_DecryptInit(session, &transport, privateKey), CKR_OK);
    // This encryption pads with random bytes, so the envelope has no fixed expected value and only
    // the round trip is compared.
    EXPECT_EQ(fetch(p11()->C_Decrypt, envelope.data(), envelope.size()), sessionKey);
}

TEST_F(OnSoftHsm, AGeneratedAesKeyEncryptsAndDecryptsInParts)
{
    const auto [key, value] = generateAesKey();
    // The plaintext must stay out of the logs, while the ciphertext is expected in the trace
    // below.
    secret(message);
    CK_BYTE iv[16] = {1, 2, 3};
    CK_MECHANISM cbc{CKM_AES_CBC_PAD, iv, sizeof iv};
    Bytes expected = encrypted(EVP_aes_128_cbc(), value, iv, message);

    ASSERT_EQ(p11()->C_EncryptInit(session, &cbc, key), CKR_OK);
    const Bytes blocks = fetch(p11()->C_EncryptUpdate, message.data(), message.size());
    // Only the joined output is compared, so the token may split the 48 bytes between update and
    // final as it likes.
    EXPECT_EQ(joined(blocks, fetch(p11()->C_EncryptFinal)), expected);
    EXPECT_THAT(trace.text(), testing::HasSubstr(hex(blocks)));

    ASSERT_EQ(p11()->C_DecryptInit(session, &cbc, key), CKR_OK);
    const Bytes start = fetch(p11()->C_DecryptUpdate, expected.data(), expected.size());
    EXPECT_EQ(joined(start, fetch(p11()->C_DecryptFinal)), message);
}

TEST_F(OnSoftHsm, DigestsCoverDataAndKeys)
{
    const auto [key, value] = generateAesKey();
    CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(p11()->C_DigestInit(session, &mechanism), CKR_OK);
    EXPECT_EQ(fetch(p11()->C_Digest, message.data(), message.size()), sha256(message));

    ASSERT_EQ(p11()->C_DigestInit(session, &mechanism), CKR_OK);
    ASSERT_EQ(p11()->C_DigestUpdate(session, message.data(), message.size()), CKR_OK);
    ASSERT_EQ(p11()->C_DigestKey(session, key), CKR_OK);
    // C_DigestKey feeds the key's value into the running digest, which here covers 41 + 16 = 57
    // bytes.
    EXPECT_EQ(fetch(p11()->C_DigestFinal), sha256(joined(message, value)));
}

TEST_F(OnSoftHsm, KeysAreWrappedUnwrappedAndDerived)
{
    const auto [master, masterValue] = generateAesKey();
    const auto [key, value] = generateAesKey();
    CK_MECHANISM wrapping{kAesKeyWrap, nullptr, 0};
    Bytes wrapped = secret(fetch(p11()->C_WrapKey, &wrapping, master, key));
    // AES key wrap uses no randomness, so OpenSSL with its default initial value must give the
    // same bytes: 24 for a key of 16.
    EXPECT_EQ(wrapped, encrypted(EVP_aes_128_wrap(), masterValue, nullptr, value));

    // No CKA_VALUE_LEN here, as the wrapped data determines the length.
    Template labelled(aesKey({CKA_LABEL, "unwrapped"}));
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(p11()->C_UnwrapKey(session, &wrapping, master, wrapped.data(), wrapped.size(),
                                 labelled.data(), labelled.size(), &made),
              CKR_OK);
    // A new object with the old value: the handle must differ while the key bytes agree.
    EXPECT_NE(made, key);
    EXPECT_EQ(valueOfKey(made), value);

    // The data for this derivation must fill whole AES blocks, so just the first 16 bytes of the
    // message are used.
    CK_KEY_DERIVATION_STRING_DATA diversifier{message.data(), 16};
    CK_MECHANISM derivation{CKM_AES_ECB_ENCRYPT_DATA, &diversifier, sizeof diversifier};
    Template sized(aesKey({CKA_VALUE_LEN, 16UL}));
    ASSERT_EQ(p11()->C_DeriveKey(session, &derivation, master, sized.data(), sized.size(), &made),
              CKR_OK);
    // The derived key is the ciphertext of that block. ECB encrypts each block on its own, so the
    // whole message can be encrypted here and cut after 16 bytes.
    Bytes firstBlock = encrypted(EVP_aes_128_ecb(), masterValue, nullptr, message);
    firstBlock.resize(16);
    EXPECT_EQ(valueOfKey(made), firstBlock);
}

TEST_F(OnSoftHsm, RandomBytesComeBackUntraced)
{
    Bytes seed = secret(message);
    Bytes random(32);
    ASSERT_EQ(p11()->C_SeedRandom(session, seed.data(), seed.size()), CKR_OK);
    ASSERT_EQ(p11()->C_GenerateRandom(session, random.data(), random.size()), CKR_OK);
    // The buffer started as zeros, so a difference shows that it was written. It is registered
    // only now, when it holds the random bytes that the logs must not contain.
    EXPECT_NE(secret(random), Bytes(32));
}

} // namespace
} // namespace torvik::test
