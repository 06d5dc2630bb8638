#include "CallTest.h"

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

using Handles = std::vector<CK_OBJECT_HANDLE>;

constexpr CK_SESSION_HANDLE kSession = kFirstSession;

/// A token of version 2.10. The handles that the module gives its objects are named below.
class SearchTest : public CallTest {
protected:
    enum : CK_OBJECT_HANDLE { Data = 1, Certificate, PublicKey, PrivateKey, SecretKey, NoClass };

    void begin(CK_C_INITIALIZE_ARGS* arguments = nullptr)
    {
        setVersion(token, {2, 10});
        for (CK_OBJECT_CLASS objectClass = CKO_DATA; objectClass <= CKO_SECRET_KEY; ++objectClass) {
            token.addObject(withNewerAttributes({CKA_CLASS, objectClass}));
        }
        token.addObject(withNewerAttributes({CKA_LABEL, "no class"}));
        start(arguments);
        ASSERT_EQ(findObjects(openSession()), all);
        forget();
    }

    /// Lets the library match every object, so that what is left out is the filter's doing.
    static Attributes withNewerAttributes(const Attribute& first)
    {
        return {first, {CKA_TRUSTED, true}, {CKA_START_DATE, "20240101"}};
    }

    CK_RV search(const Attributes& having)
    {
        Template entries(having);
        return p11()->C_FindObjectsInit(kSession, entries.data(), entries.size());
    }

    Handles fetch(CK_ULONG most, CK_RV expected = CKR_OK)
    {
        Handles found(most);
        CK_ULONG count = most;
        EXPECT_EQ(p11()->C_FindObjects(kSession, found.data(), most, &count), expected);
        found.resize(count);
        return found;
    }

    const Handles all{Data, Certificate, PublicKey, PrivateKey, SecretKey, NoClass};
    /// Lets Certificate, PublicKey and NoClass through.
    const Attribute untrusted{CKA_TRUSTED, false};
    ScriptedToken& token = addToken();
};

TEST_P(SearchTest, AnOrdinarySearchIsOneLibraryCallAndListsTheModulesHandles)
{
    begin();
    ASSERT_EQ(search({}), CKR_OK);
    forget();
    EXPECT_THAT(fetch(3), ElementsAre(Data, Certificate, PublicKey));
    EXPECT_THAT(token.callNames(), ElementsAre("C_FindObjects"));
    if (tracing()) {
        EXPECT_EQ(
            normalised(trace.records().back().text),
            "<--\n   phObject                = PTR , {1, 2, 3}\n   pulObjectCount          = PTR (3)\n");
    }
    token.fail("C_FindObjects", CKR_DEVICE_ERROR);
    EXPECT_THAT(fetch(3, CKR_DEVICE_ERROR), IsEmpty());
}

TEST_P(SearchTest, AttributesThatTheTokenLacksNarrowTheSearchToClasses)
{
    begin();
    const Attribute onToken{CKA_TOKEN, true};
    const Attribute trusted{CKA_TRUSTED, true};
    const Attribute date{CKA_START_DATE, "20240101"};
    const Attribute noDate{CKA_START_DATE};
    const Attribute noMechanism{CKA_KEY_GEN_MECHANISM, kAllOnes};
    const struct {
        Attributes given;
        Attributes sent;
        Handles found;
    } cases[] = {
        {{untrusted, onToken}, {onToken}, {Certificate, PublicKey, NoClass}},
        {{trusted, onToken}, {trusted, onToken}, {NoClass}},
        {{date}, {date}, {PublicKey, PrivateKey, SecretKey, NoClass}},
        {{noDate}, {}, {Certificate, PublicKey, PrivateKey, SecretKey, NoClass}},
        {{untrusted, noMechanism}, {}, {PublicKey, NoClass}},
        {{onToken}, {onToken}, all},
    };
    for (const auto& [given, sent, found] : cases) {
        SCOPED_TRACE(testing::PrintToString(given));
        EXPECT_EQ(findObjects(kSession, given), found);
        EXPECT_THAT(token.lastCall("C_FindObjectsInit").templates, ElementsAre(sent));
    }
}

TEST_P(SearchTest, AFilteredSearchFetchesNoMoreThanFitsAndChecksItsArguments)
{
    begin();
    CK_ATTRIBUTE noValue{CKA_TRUSTED, nullptr, 8};
    EXPECT_EQ(p11()->C_FindObjectsInit(kSession, &noValue, 1), CKR_ARGUMENTS_BAD);
    EXPECT_THAT(token.calls("C_FindObjectsInit"), IsEmpty());

    ASSERT_EQ(search({untrusted}), CKR_OK);
    CK_ULONG number = 0;
    EXPECT_EQ(p11()->C_FindObjects(kSession, nullptr, 1, &number), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11()->C_FindObjects(kSession, &number, 1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11()->C_FindObjects(kSession, &number, 0, &number), CKR_ARGUMENTS_BAD);
    EXPECT_THAT(token.calls("C_FindObjects"), IsEmpty());

    EXPECT_THAT(fetch(1), ElementsAre(Certificate));
    EXPECT_THAT(fetch(5), ElementsAre(PublicKey, NoClass));
    EXPECT_THAT(fetch(5), IsEmpty());
}

TEST_P(SearchTest, TheFilterBelongsToTheRunningSearch)
{
    begin();
    ASSERT_EQ(search({untrusted}), CKR_OK);
    EXPECT_EQ(search({}), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(search({{CKA_TRUSTED, true}}), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(findObjects(openSession()), all);
    EXPECT_THAT(fetch(1), ElementsAre(Certificate));

    token.fail({"C_FindObjectsFinal", 1}, CKR_DEVICE_ERROR);
    EXPECT_EQ(p11()->C_FindObjectsFinal(kSession), CKR_DEVICE_ERROR);
    EXPECT_THAT(fetch(2), ElementsAre(PublicKey, PrivateKey));
}

TEST_P(SearchTest, ASearchWhoseReaderIsGoneFailsButItsSessionCanStillBeClosed)
{
    begin();
    ASSERT_EQ(search({}), CKR_OK);
    token.plugReader(kRealSlot + 1, Reader("another reader"));
    token.fail({"C_GetSlotInfo", 1}, CKR_DEVICE_REMOVED);
    ASSERT_THAT(slots(), ElementsAre(2));

    fetch(1, CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11()->C_CloseSession(kSession), CKR_OK);
    EXPECT_THAT(token.openSessions(), IsEmpty());
}

TEST_P(SearchTest, TheMultiThreadLockFollowsTheSearch)
{
    set("MultiThreading", 1);
    begin(mutexes.arguments());
    EXPECT_EQ(mutexes.held(), 0);

    token.fail({"C_FindObjectsInit", 1}, CKR_DEVICE_ERROR);
    token.throwAt({"C_FindObjectsInit", 2});
    for (const CK_RV rv : {CKR_DEVICE_ERROR, CKR_FUNCTION_FAILED}) {
        EXPECT_EQ(search({}), rv);
        EXPECT_EQ(mutexes.held(), 0);
    }

    const std::function<void()> endings[] = {
        [&] { p11()->C_FindObjectsFinal(kSession); },
        [&] { fetch(0, CKR_ARGUMENTS_BAD); },
        [&] {
            token.fail({"C_FindObjects", 1}, CKR_DEVICE_ERROR);
            fetch(1, CKR_DEVICE_ERROR);
        },
        [&] {
            token.fail({"C_FindObjectsFinal", 1}, CKR_DEVICE_ERROR);
            p11()->C_FindObjectsFinal(kSession);
        },
        [&] { p11()->C_CloseSession(kSession); },
        [&] { p11()->C_CloseAllSessions(1); },
        [&] {
            token.pullToken();
            token.plugToken();
            openSession();
        },
    };
    for (const auto& end : endings) {
        SCOPED_TRACE(&end - endings);
        ASSERT_EQ(p11()->C_CloseAllSessions(1), CKR_OK);
        ASSERT_EQ(openSession(), kSession);
        ASSERT_EQ(search({untrusted}), CKR_OK);
        EXPECT_EQ(search({}), CKR_OPERATION_ACTIVE);
        EXPECT_THAT(fetch(1), SizeIs(1));
        EXPECT_EQ(mutexes.held(), 1);
        end();
        EXPECT_EQ(mutexes.held(), 0);
    }

    ASSERT_EQ(search({}), CKR_OK);
    mutexes.fail(AppMutexes::Callback::Unlock, CKR_MUTEX_BAD);
    EXPECT_EQ(p11()->C_FindObjectsFinal(kSession), CKR_GENERAL_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Trace, SearchTest, testing::Bool(), CallTest::nameOf);

} // namespace
} // namespace torvik::test
