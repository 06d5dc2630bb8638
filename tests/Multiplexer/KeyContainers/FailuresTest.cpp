#include "ContainerTest.h"

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::IsSupersetOf;

class Failures : public ContainerTest {
protected:
    /// Two certificates with containers, of which the owner has chosen the earlier. Its key is the
    /// last that the match tries. There is also a key to add a certificate for, and a
    /// certificate to destroy.
    void populate()
    {
        wipe();
        token.addObject(m_chosen.certificate());
        Identity renamed = m_chosen;
        renamed.id = {9};
        token.addObject(renamed.publicKey());
        put(m_latest);
        putContainer("mine", m_chosen.value());
        putContainer("other", m_latest.value());
        putContainer("unused", {1, 1, 'x', 2, 1, 1});
        putReference("mine");
        token.addObject(m_added.privateKey());
        m_doomed = createObject(session, {{CKA_CLASS, CKO_CERTIFICATE}});
        forget();
    }

    /// Runs `action` with its first library call failing, then its second and so on: by an error,
    /// and again by an exception. Each run starts from `populate` and ends with `check`.
    void failEachCall(const std::function<void()>& action, const std::function<void()>& check)
    {
        start();
        session = openSession();
        ASSERT_EQ(rebuild(), CKR_OK);
        const std::vector<CK_SESSION_HANDLE> lasting = token.openSessions();
        populate();
        action();
        const Texts calls = token.callNames();

        for (std::size_t nth = 1; nth <= calls.size() && !HasFailure(); ++nth) {
            SCOPED_TRACE("call " + std::to_string(nth) + ", " + calls[nth - 1]);
            for (const bool throws : {false, true}) {
                populate();
                throws ? token.throwAt({kAnyCall, nth})
                       : token.fail({kAnyCall, nth}, CKR_DEVICE_ERROR);
                action();
                EXPECT_EQ(token.openSessions(), lasting);
                EXPECT_THAT(token.openSearches(), IsEmpty());
                EXPECT_THAT(containerLabels(), IsSupersetOf({"mine", "other"}));
                check();
            }
        }
    }

    /// Creates the certificate of m_added. The rules must have no say in the answer.
    void addCertificate()
    {
        Template entries(m_added.certificate());
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        const CK_RV rv = p11()->C_CreateObject(session, entries.data(), entries.size(), &handle);
        EXPECT_EQ(token.objects(m_added.certificate()).size(), rv == CKR_OK ? 1U : 0U);
    }

    const Identity m_chosen = endingIn(2200, "chosen");
    const Identity m_latest = endingIn(2300, "latest");
    const Identity m_added = endingIn(2100, "added");
    CK_OBJECT_HANDLE m_doomed = CK_INVALID_HANDLE;
};

TEST_F(Failures, InARebuildLoseNoContainer)
{
    failEachCall([&] { p11()->C_DestroyObject(session, m_doomed); },
                 [&] { EXPECT_THAT(defaults(), ElementsAre(testing::AnyOf("mine", "other"))); });
}

TEST_F(Failures, InARebuildAreReportedUnlessItDidItsWork)
{
    CK_RV rv = CKR_OK;
    failEachCall([&] { rv = rebuild(); },
                 [&] { EXPECT_THAT(defaults(), ElementsAre(rv == CKR_OK ? "other" : "mine")); });
}

TEST_F(Failures, InAnUpdateKeepTheOwnersDefault)
{
    failEachCall([&] { addCertificate(); }, [&] { EXPECT_THAT(defaults(), ElementsAre("mine")); });
}

TEST_F(Failures, InAnUpdateThatRebuildsLeaveNothingOpen)
{
    failEachCall(
        [&] {
            putReference("gone");
            token.edit([](TokenState& state) {
                std::erase_if(state.objects, [](const auto& entry) {
                    return entry.second.has({{CKA_VALUE, "mine"}});
                });
            });
            addCertificate();
        },
        [&] { EXPECT_EQ(defaults().size(), 1U); });
}

TEST_F(Failures, InSettingTheDefaultAreReported)
{
    CK_RV rv = CKR_OK;
    failEachCall([&] { rv = setDefault("other"); },
                 [&] { EXPECT_THAT(defaults(), ElementsAre(rv == CKR_OK ? "other" : "mine")); });
}

TEST_F(Failures, LengthsAndCountsAreNotTakenOnTrust)
{
    const struct {
        std::size_t nthRead;
        CK_ULONG length;
        CK_RV rv;
    } cases[] = {
        {1, CK_UNAVAILABLE_INFORMATION, CKR_ATTRIBUTE_TYPE_INVALID},
        {1, 1UL << 50, CKR_HOST_MEMORY},
        {1, 0, CKR_BUFFER_TOO_SMALL},
        {2, 5000, CKR_BUFFER_TOO_SMALL},
    };
    begin();
    for (const auto& row : cases) {
        populate();
        token.on({"C_GetAttributeValue", row.nthRead}, [&](const Call& call) {
            token.answer(call);
            call.argument<CK_ATTRIBUTE*>(2)->ulValueLen = row.length;
            return CKR_OK;
        });
        EXPECT_EQ(rebuild(), row.rv) << row.length;
    }

    populate();
    token.on("C_FindObjects", [&](const Call& call) {
        token.answer(call);
        *call.argument<CK_ULONG*>(3) = 1UL << 50;
        return CKR_OK;
    });
    EXPECT_EQ(rebuild(), CKR_OK);
    EXPECT_THAT(defaults(), ElementsAre("other"));
}

TEST_F(Failures, AreRecordedWithTheirReason)
{
    const struct {
        const char* call;
        Texts traceEnd;
        const char* cardEnd;
    } cases[] = {
        {"C_GetFunctionList",
         {"Enterring function", "Leaving function = 30"},
         "Leaving function because C_GetFunctionList failed"},
        {"C_OpenSession",
         {"Enterring function", "Leaving function = 30"},
         "Leaving function because open session failed"},
        {"C_FindObjectsInit",
         {"Leaving function because FindObjectsInit failed = 30", "Leaving function = 30"},
         "Leaving function"},
        {"C_FindObjects",
         {"Leaving function because FindObjects failed = 30", "Leaving function = 30"},
         "Leaving function"},
        {"C_GetAttributeValue",
         {"Leaving function = 30", "Leaving function = 30"},
         "Leaving function"},
    };
    begin();
    for (const auto& [call, traceEnd, cardEnd] : cases) {
        populate();
        token.fail(call, CKR_DEVICE_ERROR);
        EXPECT_EQ(rebuild(), CKR_DEVICE_ERROR) << call;
        const Texts texts = textsOf(trace, "KC_ReinitializeRules");
        ASSERT_GE(texts.size(), 2U);
        EXPECT_EQ(Texts(texts.end() - 2, texts.end()), traceEnd) << call;
        EXPECT_THAT(textsOf(cardLog, "KC_ReinitializeRules"),
                    ElementsAre("Enterring function", cardEnd));
    }

    session |= 0x100;
    EXPECT_EQ(rebuild(), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(cardLog.records().back().text, "Leaving function because real slot unavailable");
    EXPECT_EQ(setDefault("mine"), CKR_SESSION_HANDLE_INVALID);
    EXPECT_THAT(textsOf(cardLog, "KC_SetAsDefault"), ElementsAre("Entring function"));
}

TEST_F(Failures, AStaleWorkingSessionIsReplaced)
{
    const auto workingSession = [&] {
        EXPECT_EQ(rebuild(), CKR_OK);
        return token.lastCall("C_FindObjectsInit").argument(0);
    };
    const std::function<void(TokenState&, CK_SESSION_HANDLE)> changes[] = {
        [](TokenState& state, CK_SESSION_HANDLE real) { state.closeSession(real); },
        [](TokenState& state, CK_SESSION_HANDLE real) {
            state.sessions.at(real).flags = kReadOnly;
        },
        [](TokenState& state, CK_SESSION_HANDLE real) {
            state.readers.emplace(kRealSlot + 1, Reader("another reader"));
            state.sessions.at(real).slot = kRealSlot + 1;
        },
    };
    begin();
    for (const auto& change : changes) {
        const CK_SESSION_HANDLE stale = workingSession();
        token.edit([&](TokenState& state) { change(state, stale); });
        EXPECT_NE(workingSession(), stale);
    }
    EXPECT_THAT(token.calls("C_CloseSession"), IsEmpty());
}

TEST_F(Failures, ADeadSessionsHandleNeverReachesTheWorkingSession)
{
    begin();
    const CK_SESSION_HANDLE dead = openSession();
    token.edit([](TokenState& state) { state.closeSession(--state.nextSession); });
    ASSERT_EQ(rebuild(), CKR_OK);

    EXPECT_EQ(p11()->C_CloseSession(dead), CKR_SESSION_HANDLE_INVALID);
    EXPECT_THAT(token.calls("C_CloseSession"), IsEmpty());
}

} // namespace
} // namespace torvik::test
