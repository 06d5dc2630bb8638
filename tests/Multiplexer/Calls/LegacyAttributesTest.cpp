#include "CallTest.h"

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

constexpr CK_VERSION kVersions[] = {{1, 99}, {2, 1}, {2, 10}, {2, 11}, {2, 20}, {3, 0}};
constexpr CK_OBJECT_CLASS kClasses[] = {CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY,
                                        CKO_SECRET_KEY};

/// An attribute that old tokens lack.
struct Newer {
    Attribute byDefault;
    /// For each of kClasses the first version that has it, as 220 for 2.20; 0 for no emulation.
    std::array<int, std::size(kClasses)> since;
    CK_RV writingOtherValue;
    CK_RV writingDefault = CKR_OK;
};

std::vector<Newer> newerAttributes()
{
    constexpr CK_RV kInvalid = CKR_ATTRIBUTE_VALUE_INVALID;
    constexpr CK_RV kFixed = CKR_ATTRIBUTE_READ_ONLY;
    return {
        {{CKA_START_DATE}, {0, 220, 201, 201, 201}, CKR_OK},
        {{CKA_END_DATE}, {0, 220, 201, 201, 201}, CKR_OK},
        {{CKA_OBJECT_ID}, {210, 0, 0, 0, 0}, kInvalid},
        {{CKA_TRUSTED, false}, {0, 211, 211, 0, 0}, kInvalid},
        {{CKA_KEY_GEN_MECHANISM, kAllOnes}, {0, 0, 211, 211, 211}, kFixed, kFixed},
        {{CKA_CERTIFICATE_CATEGORY, 0UL}, {0, 220, 0, 0, 0}, CKR_OK},
        {{CKA_JAVA_MIDP_SECURITY_DOMAIN, 0UL}, {0, 220, 0, 0, 0}, CKR_OK},
        {{CKA_CHECK_VALUE}, {0, 220, 0, 0, 220}, CKR_OK},
        {{CKA_URL}, {0, 220, 0, 0, 0}, kInvalid},
        {{CKA_HASH_OF_SUBJECT_PUBLIC_KEY}, {0, 220, 0, 0, 0}, kInvalid},
        {{CKA_HASH_OF_ISSUER_PUBLIC_KEY}, {0, 220, 0, 0, 0}, kInvalid},
        {{CKA_ALLOWED_MECHANISMS}, {0, 0, 220, 220, 220}, CKR_OK},
        {{CKA_WRAP_TEMPLATE}, {0, 0, 220, 0, 220}, kInvalid},
        {{CKA_WRAP_WITH_TRUSTED, false}, {0, 0, 0, 220, 220}, kInvalid},
        {{CKA_UNWRAP_TEMPLATE}, {0, 0, 0, 220, 220}, kInvalid},
        {{CKA_ALWAYS_AUTHENTICATE, false}, {0, 0, 0, 220, 0}, kInvalid},
    };
}

/// One reader for each of kVersions, whose token has one object of each of kClasses.
class LegacyTableTest : public ModuleTest {
protected:
    void SetUp() override
    {
        token.pullReader();
        CK_SLOT_ID slot = 0;
        for (const CK_VERSION version : kVersions) {
            Reader reader("reader " + std::to_string(++slot));
            reader.cryptokiVersion = version;
            token.plugReader(slot, reader);
            for (const CK_OBJECT_CLASS objectClass : kClasses) {
                token.addObject({{CKA_CLASS, objectClass}}, slot);
            }
        }
        start();
    }

    /// Sets the attribute between two ordinary ones. An emulated one must not reach the token.
    void expectWriting(const Attribute& attribute, bool emulated, CK_RV whenEmulated)
    {
        Attributes given{{CKA_LABEL, "label"}, attribute, {CKA_ID, "id"}};
        Template entries(given);
        token.clearCalls();
        const CK_RV rv = p11()->C_SetAttributeValue(session, object, entries.data(), 3);
        EXPECT_EQ(rv, emulated ? whenEmulated : CKR_OK);
        EXPECT_EQ(entries.attributes(), given);
        if (emulated) {
            given.erase(given.begin() + 1);
        }
        if (rv == CKR_OK) {
            EXPECT_THAT(token.lastCall("C_SetAttributeValue").templates, ElementsAre(given));
        } else {
            EXPECT_THAT(token.calls("C_SetAttributeValue"), IsEmpty());
        }
    }

    ScriptedToken& token = addToken();
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
};

TEST_F(LegacyTableTest, EachAttributeIsEmulatedForItsClassesOnOlderTokensOnly)
{
    CK_SLOT_ID slot = 0;
    for (const CK_VERSION version : kVersions) {
        const int number = version.major * 100 + version.minor;
        session = openSession(++slot);
        for (const CK_OBJECT_CLASS objectClass : kClasses) {
            object = findObject(session, {{CKA_CLASS, objectClass}});
            for (const auto& [byDefault, since, ofOtherValue, ofDefault] : newerAttributes()) {
                SCOPED_TRACE(testing::Message()
                             << byDefault << " of class " << objectClass << " on " << number);
                const bool emulated = number < since.at(objectClass);
                const Attribute otherValue(byDefault.type, true);
                expectWriting(byDefault, emulated, ofDefault);
                expectWriting(otherValue, emulated, ofOtherValue);
                EXPECT_EQ(readAttribute(session, object, byDefault.type),
                          emulated ? byDefault : otherValue);
            }
        }
    }
}

/// Object 1 is a private key on a token of version 2.1, and object 2 has no class.
class LegacyAttributesTest : public CallTest {
protected:
    void SetUp() override
    {
        CallTest::SetUp();
        setVersion(token, {2, 1});
        token.addObject({{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_LABEL, "key"}, {CKA_ID, "id"}});
        token.addObject({{CKA_LABEL, "no class"}});
        start();
        findObjects(openSession());
        forget();
    }

    CK_RV read(Template& wanted, CK_OBJECT_HANDLE object = 1)
    {
        return p11()->C_GetAttributeValue(kFirstSession, object, wanted.data(), wanted.size());
    }

    ScriptedToken& token = addToken();
};

TEST_P(LegacyAttributesTest, ReadingMergesTheTokensAnswersWithTheDefaults)
{
    Template wanted{{CKA_ALWAYS_AUTHENTICATE, Bytes(4, 0xEE)},
                    {CKA_LABEL, Bytes(8)},
                    {CKA_KEY_GEN_MECHANISM, 0UL},
                    {CKA_ID, Bytes(8)}};
    EXPECT_EQ(read(wanted), CKR_OK);
    EXPECT_EQ(wanted.attributes(), (Attributes{{CKA_ALWAYS_AUTHENTICATE, false},
                                               {CKA_LABEL, "key"},
                                               {CKA_KEY_GEN_MECHANISM, kAllOnes},
                                               {CKA_ID, "id"}}));
    EXPECT_THAT(token.lastCall("C_GetAttributeValue").templates,
                ElementsAre(Attributes{{CKA_LABEL}, {CKA_ID}}));

    forget();
    Template onlyNewer{{CKA_ALWAYS_AUTHENTICATE}};
    EXPECT_EQ(read(onlyNewer), CKR_OK);
    EXPECT_THAT(token.calls("C_GetAttributeValue"), SizeIs(1)) << "for the class alone";
}

TEST_P(LegacyAttributesTest, TheFirstFailureIsTheAnswerAndAFatalOneLeavesTheDefaultsOut)
{
    const struct {
        CK_RV ofLibrary;
        CK_RV answer;
        bool defaulted;
    } cases[] = {
        {CKR_OK, CKR_BUFFER_TOO_SMALL, true},
        {CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_SENSITIVE, true},
        {CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_TYPE_INVALID, true},
        {CKR_BUFFER_TOO_SMALL, CKR_BUFFER_TOO_SMALL, true},
        {CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID, false},
    };
    for (const auto& [ofLibrary, answer, defaulted] : cases) {
        SCOPED_TRACE(ofLibrary);
        Template wanted{{CKA_KEY_GEN_MECHANISM, Bytes(7)}, {CKA_LABEL}, {CKA_ALWAYS_AUTHENTICATE}};
        token.fail({"C_GetAttributeValue", 2}, ofLibrary);
        EXPECT_EQ(read(wanted), answer);
        EXPECT_EQ(wanted[0].ulValueLen, defaulted ? CK_UNAVAILABLE_INFORMATION : 7);
        EXPECT_EQ(wanted[2].ulValueLen, defaulted ? 1U : 0U);
    }
}

TEST_P(LegacyAttributesTest, AnEmptiedTemplateSetsNothingButStillCopies)
{
    Template dropped{{CKA_ALWAYS_AUTHENTICATE, false}};
    Template refused{{CKA_KEY_GEN_MECHANISM, 0UL}, {CKA_ALWAYS_AUTHENTICATE, true}};
    CK_ATTRIBUTE noValue{CKA_ALWAYS_AUTHENTICATE, nullptr, 1};
    CK_OBJECT_HANDLE copy = 0;
    EXPECT_EQ(p11()->C_SetAttributeValue(kFirstSession, 1, dropped.data(), 1), CKR_OK);
    EXPECT_EQ(p11()->C_SetAttributeValue(kFirstSession, 1, &noValue, 1),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(p11()->C_CopyObject(kFirstSession, 1, refused.data(), 2, &copy),
              CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_THAT(token.calls("C_SetAttributeValue"), IsEmpty());
    EXPECT_THAT(token.calls("C_CopyObject"), IsEmpty());
    if (tracing()) {
        EXPECT_EQ(cardLog.records().at(1).text, "C_SetAttributeValue returned 0x00000000\n");
        EXPECT_EQ(cardLog.records().at(3).text, "C_SetAttributeValue returned 0x00000013\n");
    }

    EXPECT_EQ(p11()->C_CopyObject(kFirstSession, 1, dropped.data(), 1, &copy), CKR_OK);
    EXPECT_EQ(copy, 3U);
    EXPECT_THAT(token.lastCall("C_CopyObject").templates, ElementsAre(IsEmpty()));
}

TEST_P(LegacyAttributesTest, NothingIsEmulatedForAnObjectWhoseClassCannotBeRead)
{
    Template entries{{CKA_ALWAYS_AUTHENTICATE, true}};
    EXPECT_EQ(p11()->C_SetAttributeValue(kFirstSession, 2, entries.data(), 1), CKR_OK);
    EXPECT_EQ(readAttribute(kFirstSession, 2, CKA_ALWAYS_AUTHENTICATE),
              Attribute(CKA_ALWAYS_AUTHENTICATE, true));
}

INSTANTIATE_TEST_SUITE_P(Trace, LegacyAttributesTest, testing::Bool(), CallTest::nameOf);

} // namespace
} // namespace torvik::test
