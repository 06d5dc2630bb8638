/*
 * Checks how the module opens, describes and closes sessions while one or more scripted libraries
 * stand behind it. A test adds its libraries before start(), scripts their answers, calls the
 * module and then compares three things: the virtual handle, the trace records and the sessions
 * left open in the libraries. The fixture's own token is library 1 and those that a test adds
 * follow as 2 and 3. Libraries added with addMember() share virtual slot 1, and an opening that
 * one refuses can fall back on the next. The module's table of sessions is common to all slots,
 * which is why a slot's first session need not have entry 1.
 */
#include "CallTest.h"

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

// The real number of a second reader, used beside kRealSlot, so that the tests notice when one is
// taken for the other.
constexpr CK_SLOT_ID kOtherRealSlot = 0x7A5B3C1D;

class SessionsTest : public CallTest {
protected:
    /// Another library for the first one's reader, which it knows as kOtherRealSlot.
    ScriptedToken& addMember()
    {
        // The new library's own reader is replaced by one with the name of the first library's
        // reader but another number. The shared name is what puts both libraries behind one
        // virtual slot; with a different name the reader would get a slot of its own.
        ScriptedToken& member = addToken();
        member.pullReader();
        member.plugReader(kOtherRealSlot, Reader("token1 reader"));
        return member;
    }

    // Gives back the plain answer and takes any pointer, null included, so it suits openings that
    // are meant to fail.
    CK_RV open(CK_SLOT_ID slot, CK_SESSION_HANDLE* session)
    {
        return p11()->C_OpenSession(slot, kReadWrite, nullptr, nullptr, session);
    }

    /// Makes the key container rules open the module's own session.
    void openWorkingSession(CK_SESSION_HANDLE session)
    {
        CK_BYTE updateDefault = CK_FALSE;
        requireOk(
            p11().C_NRV_SetSpecificParam(session, NRV_PARAM_REBUILD_CONTAINERS, 1, &updateDefault),
            "rebuild");
    }

    // Expects the caller's variable to hold 7, which is why the tests set it before they open. The
    // 7 on entry and the 0 on exit together show that the module has cleared it. `slots` is the
    // virtual slot followed by the real one, as in "1 (70)", or by -1 when there is none.
    static std::string openEntry(const std::string& slots, const std::string& handle = "PTR (7)")
    {
        return "-->\n   slotID             = " + slots +
               ",\n   flags              = CKF_RW_SESSION + CKF_SERIAL_SESSION,\n   pApplication       = (nil),\n   Notify             = (nil),\n   phSession          = " +
               handle + "\n   ";
    }

    const RecordsOf opening{"C_OpenSession"};
    ScriptedToken& token = addToken();
};

TEST_P(SessionsTest, LibrariesThatNumberTheirSessionsAlikeDoNotEvictEachOther)
{
    ScriptedToken& second = addToken();
    start();
    // Only its address matters, as a value to be recognised in the library's arguments.
    int application = 0;
    const CK_NOTIFY notify = [](CK_SESSION_HANDLE, CK_NOTIFICATION, void*) { return CKR_OK; };
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(p11()->C_OpenSession(2, kReadOnly, &application, notify, &session), CKR_OK);
    // The slot is the one argument that the module translates. The application pointer, the
    // callback and the address for the handle reach the library as given.
    EXPECT_TRUE(second.lastCall("C_OpenSession")
                    .hasArguments(kRealSlot, kReadOnly, &application, notify, &session));
    EXPECT_EQ(session, 0x20001U);
    // Both libraries call their session 1, yet this one gets table entry 2, because entry 1 is
    // taken by the session on slot 2.
    EXPECT_EQ(openSession(1), 0x10002U);

    login(session);
    CK_SESSION_INFO info{};
    // The login went to the second library, so the session in the first must still be public.
    EXPECT_EQ(sessionInfo(0x10002, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);

    EXPECT_EQ(p11()->C_CloseSession(session), CKR_OK);
    EXPECT_THAT(second.openSessions(), IsEmpty());
    EXPECT_THAT(token.openSessions(), ElementsAre(1));
    // The close freed entry 1, and the next opening takes it again, now for slot 1.
    EXPECT_EQ(openSession(1), kFirstSession);
}

// An opening needs two exports, C_OpenSession and C_GetSessionInfo. Each library here lacks one of
// them, and both are refused with the same answer and under their own library id.
TEST_P(SessionsTest, OpeningIsRefusedWithoutASlotOrWithoutTheExports)
{
    token.leaveOut("C_OpenSession");
    addToken().leaveOut("C_GetSessionInfo");
    start();
    const struct {
        CK_SLOT_ID slot;
        const char* slots;
        long libid;
        CK_RV rv;
    } cases[] = {
        {0, "0 (-1)", kNoLibrary, CKR_SLOT_ID_INVALID},
        {3, "3 (-1)", kNoLibrary, CKR_SLOT_ID_INVALID},
        {257, "257 (-1)", kNoLibrary, CKR_SLOT_ID_INVALID},
        {1, "1 (70)", 1, CKR_GENERAL_ERROR},
        {2, "2 (70)", 2, CKR_GENERAL_ERROR},
    };
    for (const auto& [slot, slots, libid, rv] : cases) {
        CK_SESSION_HANDLE session = 7;
        EXPECT_EQ(open(slot, &session), rv) << slot;
        expectRecords(trace,
                      {opening.entry(libid, openEntry(slots)),
                       opening.exit(libid, "<--\n   phSession          = PTR (0)\n   ", rv)});
    }
}

TEST_P(SessionsTest, AFailedOpeningLeavesNoHandle)
{
    start();
    CK_SESSION_HANDLE session = 7;
    token.fail({"C_OpenSession", 1}, CKR_SESSION_COUNT);
    EXPECT_EQ(open(1, &session), CKR_SESSION_COUNT);
    expectRecords(
        trace, {opening.entry(1, openEntry("1 (70)")),
                opening.exit(1, "<--\n   phSession          = PTR (0)\n   ", CKR_SESSION_COUNT)});
    EXPECT_EQ(session, 0U);

    // An answer of CKR_OK that comes without a session. A null pointer for the handle is no reason
    // for the module to refuse, and the records show it as "(nil) (-1)" and NULL_PTR.
    token.fail({"C_OpenSession", 1}, CKR_OK);
    EXPECT_EQ(open(1, nullptr), CKR_OK);
    expectRecords(trace, {opening.entry(1, openEntry("1 (70)", "(nil) (-1)")),
                          opening.exit(1, "<--\n   phSession          = NULL_PTR\n   ")});

    // The failed opening above has set the variable to 0, while the entry text expects 7.
    session = 7;
    token.throwAt({"C_OpenSession", 1});
    EXPECT_EQ(open(1, &session), CKR_FUNCTION_FAILED);
    expectRecords(trace, {opening.entry(1, openEntry("1 (70)")),
                          opening.entry(1, "###  C_OpenSession FAILED\n")});
    // None of the three attempts has used up a table entry, so the next session gets the first
    // one.
    EXPECT_EQ(openSession(), kFirstSession);
}

TEST_P(SessionsTest, AFullTableClosesTheNewSessionAndAStaleEntryMakesRoom)
{
    start();
    // Each opening asks after all sessions before it.
    token.setRecording(false);
    for (CK_ULONG index = 1; index <= kTableSize; ++index) {
        ASSERT_EQ(openSession(), 0x10000 + index);
    }
    forget();
    CK_SESSION_HANDLE session = 7;
    // The library does open a session here, and only then does the module find no entry for it. It
    // has to close that session again, or the library would hold one more than the table does.
    EXPECT_EQ(open(1, &session), CKR_GENERAL_ERROR);
    EXPECT_EQ(session, 0U);
    EXPECT_THAT(token.openSessions(), SizeIs(kTableSize));
    EXPECT_THAT(trace.results(), SizeIs(tracing() ? 1 : 0));
    // No exit record is expected for this failure, although its result is still counted above.
    expectRecords(trace, {opening.entry(1, openEntry("1 (70)"))});

    // Closed behind the module's back, so entry 200 is stale. The next opening notices this and
    // reuses the entry, giving 0x10000 + 200 = 0x100C8.
    token.edit([](TokenState& state) { state.closeSession(200); });
    EXPECT_EQ(openSession(), 0x10000U + 200);
    EXPECT_EQ(sessionInfo(0x10000 + 200), CKR_OK);
}

TEST_P(SessionsTest, AHandleThatTheLibraryGivesOutAgainEvictsItsOldSession)
{
    // A second reader in the same library, so virtual slots 1 and 2 both lead to library 1 and
    // draw on the same session numbers.
    token.plugReader(kOtherRealSlot, Reader("another reader"));
    start();
    const CK_SESSION_HANDLE closed = openSession();
    const CK_SESSION_HANDLE lost = openSession();
    ASSERT_EQ(p11()->C_CloseSession(closed), CKR_OK);
    token.pullToken();
    // `lost` is the library's session 2. Once the token is gone the number is free, and this makes
    // the library hand it out next.
    token.edit([](TokenState& state) { state.nextSession = 2; });

    // The new session takes entry 1, which `closed` has freed. Entry 2 still names the real
    // session 2, so if it weren't evicted `lost` would now reach the session on the other slot.
    EXPECT_EQ(openSession(2), 0x20001U);
    EXPECT_EQ(sessionInfo(lost), CKR_SESSION_HANDLE_INVALID);
}

TEST_P(SessionsTest, OpeningFallsBackOnTheOtherMembersAndTheSessionStaysWithItsLibrary)
{
    ScriptedToken& second = addMember();
    ScriptedToken& third = addMember();
    start();
    const CK_SESSION_HANDLE first = openSession();
    token.fail("C_OpenSession", CKR_SESSION_COUNT);
    second.fail("C_OpenSession", CKR_DEVICE_ERROR);
    forget();

    CK_SESSION_HANDLE session = 7;
    ASSERT_EQ(open(1, &session), CKR_OK);
    // The entry record names the library asked first, the exit record the one that opened the
    // session. 65538 is 0x10002: entry 1 belongs to the session opened before the failures.
    expectRecords(trace, {opening.entry(1, openEntry("1 (70)")),
                          opening.exit(3, "<--\n   phSession          = PTR (65538)\n   ")});
    EXPECT_THAT(token.calls("C_OpenSession"), SizeIs(1));

    login(session);
    CK_SESSION_INFO info{};
    EXPECT_EQ(sessionInfo(session, &info), CKR_OK);
    // The third library knows the reader as kOtherRealSlot, but the application has to see the
    // slot it opened.
    EXPECT_EQ(info.slotID, 1U);
    EXPECT_EQ(third.state().readers.at(kOtherRealSlot).loggedIn, CKU_USER);
    // The older session lives in the first library, which has seen no login, although both
    // sessions are on virtual slot 1.
    EXPECT_EQ(sessionInfo(first, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);

    // Now all three refuse. The answer is that of the last member asked, and the handle is
    // cleared.
    third.fail("C_OpenSession", CKR_DEVICE_MEMORY);
    EXPECT_EQ(open(1, &session), CKR_DEVICE_MEMORY);
    EXPECT_EQ(session, 0U);
}

TEST_P(SessionsTest, TheFallbackStopsAtAMemberThatCannotOpenSessions)
{
    addMember().leaveOut("C_OpenSession");
    ScriptedToken& third = addMember();
    start();
    token.fail("C_OpenSession", CKR_SESSION_COUNT);
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(open(1, &session), CKR_SESSION_COUNT);
    // The third member could have opened a session but is never asked, since the second lacks the
    // export. The answer remains that of the first.
    EXPECT_THAT(third.calls("C_OpenSession"), IsEmpty());
}

TEST_P(SessionsTest, TheWorkingSessionIsDroppedWhenItsHandleGoesToTheApplication)
{
    start();
    const CK_SESSION_HANDLE session = openSession();
    openWorkingSession(session);
    // 1 is the application's session, 2 the one that the module has opened for itself.
    ASSERT_THAT(token.openSessions(), ElementsAre(1, 2));

    // Lost only after the module has checked it.
    token.on({"C_OpenSession", 1}, [&](const Call&) {
        // The assignment is also the argument: session 2 is closed and 2 becomes the next number.
        // Returning nullopt then lets the library open a session as usual, so the application
        // receives number 2.
        token.edit([](TokenState& state) { state.closeSession(state.nextSession = 2); });
        return std::nullopt;
    });
    openSession();
    openWorkingSession(session);
    // Session 3 is the proof. Had the module still taken 2 for its own, it would have worked in
    // the application's session and opened none.
    EXPECT_THAT(token.openSessions(), ElementsAre(1, 2, 3));
}

TEST_P(SessionsTest, ClosingForgetsTheSessionWhateverTheLibraryAnswers)
{
    start();
    const CK_SESSION_HANDLE session = openSession();
    token.fail("C_CloseSession", CKR_DEVICE_ERROR);
    EXPECT_EQ(p11()->C_CloseSession(session), CKR_DEVICE_ERROR);
    // The failed close has already removed the entry, so the second attempt doesn't find the
    // session.
    EXPECT_EQ(p11()->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
}

TEST_P(SessionsTest, ClosingAllAlsoClosesTheSessionsInOtherMembers)
{
    ScriptedToken& member = addMember();
    start();
    openSession();
    token.fail("C_OpenSession", CKR_SESSION_COUNT);
    const CK_SESSION_HANDLE fallenBack = openSession();
    login(fallenBack);
    openWorkingSession(fallenBack);

    // One call has to empty both libraries behind the slot, including the working session in the
    // member.
    EXPECT_EQ(p11()->C_CloseAllSessions(1), CKR_OK);
    EXPECT_THAT(token.openSessions(), IsEmpty());
    EXPECT_THAT(member.openSessions(), IsEmpty());
    EXPECT_EQ(member.state().readers.at(kOtherRealSlot).loggedIn, std::nullopt);
}

TEST_P(SessionsTest, ClosingAllForgetsOnlyThatSlotEvenWhenTheLibraryFails)
{
    // Both have the same real slot, session and object numbers.
    ScriptedToken& second = addToken();
    token.addObject({{CKA_LABEL, "first"}});
    second.addObject({{CKA_LABEL, "second"}});
    start();
    const CK_SESSION_HANDLE closed = openSession(1);
    const CK_SESSION_HANDLE kept = openSession(2);
    // Virtual object handles are kept so that the end of the test can tell a forgotten object from
    // one that is still known.
    const CK_OBJECT_HANDLE released = findObject(closed, {});
    const CK_OBJECT_HANDLE object = findObject(kept, {});

    token.fail("C_CloseAllSessions", CKR_DEVICE_ERROR);
    EXPECT_EQ(p11()->C_CloseAllSessions(1), CKR_DEVICE_ERROR);
    EXPECT_TRUE(token.lastCall("C_CloseAllSessions").hasArguments(kRealSlot));
    EXPECT_EQ(sessionInfo(closed), CKR_SESSION_HANDLE_INVALID);
    // The object of the other slot must still be read from the second library, though its real
    // numbers equal those of the forgotten one.
    EXPECT_EQ(readAttribute(kept, object, CKA_LABEL), Attribute(CKA_LABEL, "second"));
    // The new object gets the handle that the closing has released, which shows that the objects
    // of slot 1 were forgotten along with its sessions.
    EXPECT_EQ(createObject(kept, {{CKA_CLASS, CKO_DATA}}), released);
}

TEST_P(SessionsTest, ClosingAllForgetsNothingUnlessTheLibraryHasAnswered)
{
    addToken().leaveOut("C_CloseAllSessions");
    start();
    const CK_SESSION_HANDLE sessions[] = {openSession(1), openSession(2)};
    const RecordsOf outer{"C_CloseAllSessions"};
    const RecordsOf inner{"Internal_C_CloseAllSessions"};
    // Expects two nested pairs of records: the outer call, which names no library or real slot,
    // encloses an internal one at debug priority, which does. After an exception `innerExit` is a
    // failure record without a result, but the outer exit still follows.
    const auto expectClosing = [&](CK_SLOT_ID slot, const char* real, CK_RV rv,
                                   const LogRecord& innerExit) {
        const std::string entry = "-->\n   slotID = " + std::to_string(slot) + " ";
        forget();
        EXPECT_EQ(p11()->C_CloseAllSessions(slot), rv);
        expectRecords(trace, {outer.entry(kNoLibrary, entry + "\n   "),
                              inner.entry(innerExit.libid, entry + real + "\n   ", Priority::Debug),
                              innerExit, outer.exit(kNoLibrary, kNoOutput, rv)});
    };
    expectClosing(257, "(-1)", CKR_SLOT_ID_INVALID,
                  inner.exit(kNoLibrary, kNoOutput, CKR_SLOT_ID_INVALID, Priority::Debug));
    expectClosing(2, "(70)", CKR_GENERAL_ERROR,
                  inner.exit(2, kNoOutput, CKR_GENERAL_ERROR, Priority::Debug));
    token.throwAt({"C_CloseAllSessions", 1});
    expectClosing(1, "(70)", CKR_FUNCTION_FAILED,
                  inner.entry(1, "### Internal_C_CloseAllSessions FAILED\n"));
    // None of the three failures above may have cost a session: not the unknown slot, the missing
    // export or the exception.
    for (const CK_SESSION_HANDLE session : sessions) {
        EXPECT_EQ(sessionInfo(session), CKR_OK);
    }
    expectClosing(1, "(70)", CKR_OK, inner.exit(1, kNoOutput, CKR_OK, Priority::Debug));
}

TEST_P(SessionsTest, SessionInfoNamesTheVirtualSlotWhateverTheRealOne)
{
    // With two readers in one library, virtual slot 2 belongs to library 1. The slot number and
    // the library id in the records therefore differ.
    token.plugReader(kOtherRealSlot, Reader("another reader"));
    start();
    const CK_SESSION_HANDLE session = openSession(2);
    forget();
    const RecordsOf of{"C_GetSessionInfo"};
    const std::string entry = "-->\n   hSession = 131073 (1),\n   pInfo    = PTR\n   ";
    const std::string exit =
        "<--\n   pInfo    = PTR\n      {\n      slotID        = 2\n      state         = CKS_RW_PUBLIC_SESSION\n      flags         = CKF_RW_SESSION + CKF_SERIAL_SESSION\n      ulDeviceError = 0 (00000000)\n   }\n   ";

    CK_SESSION_INFO info{};
    EXPECT_EQ(sessionInfo(session, &info), CKR_OK);
    // The library fills in its real slot number, which the module has to replace before the
    // application and the records see it.
    EXPECT_EQ(info.slotID, 2U);
    expectRecords(trace, {of.entry(kNoLibrary, entry), of.entry(1, entry, Priority::Debug),
                          of.exit(1, exit, CKR_OK, Priority::Debug), of.exit(kNoLibrary, exit)});

    token.throwAt({"C_GetSessionInfo", 1});
    EXPECT_EQ(sessionInfo(session), CKR_FUNCTION_FAILED);
    // An exception ends the call with the failure record, with no exit record on either level.
    expectRecords(trace, {of.entry(kNoLibrary, entry), of.entry(1, entry, Priority::Debug),
                          of.entry(1, "### C_GetSessionInfo FAILED\n")});

    token.fail({"C_GetSessionInfo", 1}, CKR_SESSION_HANDLE_INVALID);
    // On this answer the module drops the session. The next call therefore knows no real handle
    // and prints -1 without asking a library.
    EXPECT_EQ(sessionInfo(session), CKR_SESSION_HANDLE_INVALID);
    forget();
    EXPECT_EQ(sessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
    const std::string unknown = "-->\n   hSession = 131073 (-1),\n   pInfo    = PTR\n   ";
    // The information of the earlier call is still there, but no token has given it this time.
    const std::string empty = "<--\n   pInfo    = PTR\n   ";
    expectRecords(trace,
                  {of.entry(kNoLibrary, unknown), of.entry(kNoLibrary, unknown, Priority::Debug),
                   of.exit(kNoLibrary, empty, CKR_SESSION_HANDLE_INVALID, Priority::Error)});
}

// Both values of the parameter are run, so the answers and the state are checked in two settings
// for every test.
INSTANTIATE_TEST_SUITE_P(Trace, SessionsTest, testing::Bool(), CallTest::nameOf);

} // namespace
} // namespace torvik::test
