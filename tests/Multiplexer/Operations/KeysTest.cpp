#include "support/ModuleTest.h"

namespace torvik::test {
namespace {

using testing::Each;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

class Keys : public ModuleTest {
protected:
    void begin(CK_VERSION version = {2, 20})
    {
        token.editReader([&](Reader& reader) { reader.cryptokiVersion = version; });
        start();
        session = openSession();
        base = createObject(session, {{CKA_CLASS, CKO_SECRET_KEY}});
    }

    CK_RV makePair(const Attributes& publicPart, const Attributes& privatePart)
    {
        Template first(publicPart);
        Template second(privatePart);
        return p11()->C_GenerateKeyPair(session, &mechanism, first.data(), first.size(),
                                        second.data(), second.size(), &publicKey, &key);
    }

    /// Makes `key` with one of kMakers.
    CK_RV make(const std::string& maker, const Attributes& attributes)
    {
        Template t(attributes);
        Bytes wrapped = bytesOf("wrapped");
        if (maker == "C_GenerateKey") {
            return p11()->C_GenerateKey(session, &mechanism, t.data(), t.size(), &key);
        }
        if (maker == "C_UnwrapKey") {
            return p11()->C_UnwrapKey(session, &mechanism, base, wrapped.data(), wrapped.size(),
                                      t.data(), t.size(), &key);
        }
        return maker == "C_DeriveKey"
                   ? p11()->C_DeriveKey(session, &mechanism, base, t.data(), t.size(), &key)
                   : makePair({}, attributes);
    }

    static constexpr const char* kMakers[] = {"C_GenerateKey", "C_GenerateKeyPair", "C_UnwrapKey",
                                              "C_DeriveKey"};

    ScriptedToken& token = addToken();
    CK_MECHANISM mechanism{CKM_AES_KEY_GEN, nullptr, 0};
    CK_SESSION_HANDLE session{};
    CK_OBJECT_HANDLE base{};
    CK_OBJECT_HANDLE publicKey{};
    CK_OBJECT_HANDLE key{};
};

TEST_F(Keys, NewKeysComeBackUnderTheModulesHandlesAndTheirValuesAreNotTraced)
{
    trace.enable();
    begin();
    for (const char* maker : kMakers) {
        SCOPED_TRACE(maker);
        forget();
        ASSERT_EQ(make(maker, {{CKA_LABEL, maker}, {CKA_VALUE, Bytes(8, 0xAB)}}), CKR_OK);
        EXPECT_THAT(trace.text(), HasSubstr("(sensitive)"));
        EXPECT_THAT(trace.text(), Not(HasSubstr("ABABAB")));
        EXPECT_LE(key, 255U);
        EXPECT_EQ(readAttribute(session, key, CKA_LABEL), Attribute(CKA_LABEL, maker));
    }
    EXPECT_EQ(readAttribute(session, publicKey, CKA_CLASS), Attribute(CKA_CLASS, CKO_PUBLIC_KEY));
}

TEST_F(Keys, TemplatesAreRewrittenOrRefusedForAnOldToken)
{
    begin({2, 1});
    const Attribute secret{CKA_CLASS, CKO_SECRET_KEY};
    const Attribute newer{CKA_ALLOWED_MECHANISMS, CKM_AES_ECB};
    for (const char* maker : kMakers) {
        SCOPED_TRACE(maker);
        token.clearCalls();
        EXPECT_EQ(make(maker, {secret, {CKA_KEY_GEN_MECHANISM, CKM_AES_KEY_GEN}}),
                  CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_THAT(token.calls(maker), IsEmpty());
        ASSERT_EQ(make(maker, {newer, secret}), CKR_OK);
        EXPECT_THAT(token.lastCall(maker).templates.back(), ElementsAre(secret));

        // Only the generating calls know the class without being told.
        ASSERT_EQ(make(maker, {newer}), CKR_OK);
        EXPECT_EQ(token.lastCall(maker).templates.back().empty(),
                  std::string_view(maker).starts_with("C_Generate"));
    }

    // Each half of a pair is judged by its own class.
    const Attribute ofPublicKeys{CKA_TRUSTED, false};
    const Attribute ofPrivateKeys{CKA_ALWAYS_AUTHENTICATE, false};
    ASSERT_EQ(makePair({ofPublicKeys, ofPrivateKeys}, {ofPublicKeys, ofPrivateKeys}), CKR_OK);
    EXPECT_THAT(token.lastCall("C_GenerateKeyPair").templates,
                ElementsAre(ElementsAre(ofPrivateKeys), ElementsAre(ofPublicKeys)));
    EXPECT_EQ(makePair({{CKA_TRUSTED, true}}, {{CKA_KEY_GEN_MECHANISM, CKM_AES_KEY_GEN}}),
              CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(Keys, KeysThatDoNotFitIntoTheHandleTableAreDestroyedAgain)
{
    begin();
    while (token.objects().size() < 254) {
        ASSERT_EQ(make("C_GenerateKey", {}), CKR_OK);
    }
    EXPECT_EQ(makePair({}, {}), CKR_HOST_MEMORY);
    EXPECT_THAT((std::array{publicKey, key}), Each(CK_INVALID_HANDLE));
    EXPECT_EQ(token.objects().size(), 254U);

    ASSERT_EQ(make("C_GenerateKey", {}), CKR_OK) << "half a pair has kept the last entry";
    for (const char* maker : kMakers) {
        EXPECT_EQ(make(maker, {}), CKR_HOST_MEMORY) << maker;
        EXPECT_EQ(key, CK_INVALID_HANDLE) << maker;
    }
    EXPECT_EQ(token.objects().size(), 255U);
}

TEST_F(Keys, TheRecordsOfAPairNameTheHandlePointerThatIsMissing)
{
    trace.enable();
    begin();
    EXPECT_EQ(p11()->C_GenerateKeyPair(session, &mechanism, nullptr, 0, nullptr, 0, &key, nullptr),
              CKR_ARGUMENTS_BAD);
    const std::vector<LogRecord> records = trace.records("C_GenerateKeyPair");
    EXPECT_EQ(records.at(0).text, "-->\n   phPrivateKey               = NULL_PTR\n   ");
    EXPECT_EQ(records.at(1).text, "<--\n   phPrivateKey               = NULL_PTR\n   ");
}

} // namespace
} // namespace torvik::test
