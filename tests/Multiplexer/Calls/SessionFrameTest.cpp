// What the calls on a session have in common, and the texts in which they differ.

#include "CallTest.h"

#include <memory>

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

/// A call on a session and on object 1. In its texts "$S" stands for the session's two handles,
/// "$V" for the virtual one and "$O" for the object's two.
struct SessionCall {
    // Serves both as the key by which the token scripts its answer and as the function name of the
    // expected records, so it has to be the exact exported name.
    const char* name;
    // A plain function pointer, which the lambdas below convert to only because they capture
    // nothing. Whatever a call needs beyond the module and the session is therefore global or
    // local to its lambda.
    CK_RV (*make)(const Module&, CK_SESSION_HANDLE);
    const char* entry;
    const char* exit;
    // Compared literally, so the one or two spaces after "###" matter and differ from call to
    // call.
    const char* failure;
    // Null for a call that writes no such record. Otherwise the record is expected ahead of the
    // entry record.
    const char* outsideLock = nullptr;
    // The default reads `exit` of the same object, which works because members are initialised in
    // the order of declaration. A row that sets its own text must also fill `outsideLock`, if only
    // with nullptr.
    const char* refusalExit = exit;
};

// Six characters, passed with the lengths 6 and 5. The expected texts show eight asterisks for the
// PIN and two for the length, whatever the real length is.
CK_UTF8CHAR g_pin[] = "s3cret";
char g_name[] = "name";
// Shared by several calls and not const. Its length has to stay 4, since the texts of all of them
// print "(4)".
CK_ATTRIBUTE g_label{CKA_LABEL, g_name, 4};
CK_BYTE g_state[] = {0x01, 0xFF};
// The length of g_state and also the target of C_GetObjectSize. It must be 2 before each of these
// calls, as their entry texts print "PTR (2)". The refusal text of C_GetObjectSize prints 0, yet
// the next round expects 2 again, so a refusal may not change the variable.
CK_ULONG g_number = 2;

// A macro and not a constant, so that the compiler can join it with the string literals on either
// side of it in the table.
#define LABEL_TEXT "   {\n       CKA_LABEL             = name (4)\n   }"
// A label that the library has still to fill.
#define UNREAD_LABEL_TEXT "   {\n       CKA_LABEL             = NULL_PTR (4)\n   }"

// Has a name because it is used twice: a refused C_SetOperationState ends with a record that
// repeats the entry text, arrow included, instead of the usual exit text.
constexpr const char* kSetStateEntry =
    "-->\n   hSession            = $S,\n   pOperationState     = PTR (HEXA:  01FF),\n   ulOperationStateLen = 2,\n   hEncryptionKey      = 1,\n   hAuthenticationKey  = 0\n   ";

// The tests run the rows from top to bottom on one session, so the order is part of the data.
// Texts are compared character by character, including the trailing blanks, which differ between
// calls.
constexpr SessionCall kCalls[] = {
    {"C_InitPIN", [](auto& p11, auto session) { return p11->C_InitPIN(session, g_pin, 6); },
     "-->\n   hSession = $S,\n   pPin     = ********,\n   ulPinLen = **\n   ", kNoOutput,
     "### C_InitPIN FAILED\n"},
    {"C_SetPIN", [](auto& p11, auto session) { return p11->C_SetPIN(session, g_pin, 6, g_pin, 5); },
     "-->\n   hSession = $S,\n   pOldPin  = ********,\n   ulOldLen = **,\n   pNewPin  = ********,\n   ulNewLen = **\n   ",
     kNoOutput, "### C_SetPIN FAILED\n"},
    {"C_Login", [](auto& p11, auto session) { return p11->C_Login(session, CKU_USER, g_pin, 6); },
     "-->\n   hSession = $S,\n   userType = CKU_USER,\n   pPin     = ********,\n   ulPinLen = **\n   ",
     kNoOutput, "###  C_Login FAILED\n"},
    {"C_Logout", [](auto& p11, auto session) { return p11->C_Logout(session); },
     "-->\n   hSession = $S\n   ", kNoOutput, "###  C_Logout FAILED\n"},
    {"C_GetOperationState",
     [](auto& p11, auto session) { return p11->C_GetOperationState(session, g_state, &g_number); },
     "-->\n   hSession                      = $S,\n   pOperationState               = PTR,\n   pulOperationStateLen          = PTR (2)\n   ",
     "<--\n   pOperationState               = PTR (HEXA:  01FF),\n   pulOperationStateLen          = PTR (2)\n   ",
     "### C_GetOperationState FAILED\n", nullptr,
     "<--\n   pOperationState               = PTR (HEXA:  ),\n   pulOperationStateLen          = PTR (2)\n   "},
    {"C_SetOperationState",
     [](auto& p11, auto session) { return p11->C_SetOperationState(session, g_state, 2, 1, 0); },
     kSetStateEntry, kNoOutput, "###  C_SetOperationState FAILED\n", nullptr, kSetStateEntry},
    {"C_CopyObject",
     [](auto& p11, auto session) {
         // Stays 0 when the scripted answer is a bare CKR_OK that writes no handle, hence "PTR
         // (0)" on entry and exit alike.
         CK_OBJECT_HANDLE copy = 0;
         return p11->C_CopyObject(session, 1, &g_label, 1, &copy);
     },
     "-->\n   hSession             = $S,\n   hObject              = $O,\n   pTemplate            = PTR,\n" LABEL_TEXT
     "\n   ulCount              = 1,\n   phNewObject          = PTR (0)\n   ",
     "<--\n   phNewObject          = PTR (0)\n", "### C_CopyObject FAILED\n"},
    {"C_GetObjectSize",
     [](auto& p11, auto session) { return p11->C_GetObjectSize(session, 1, &g_number); },
     "-->\n   hSession         = $S,\n   hObject          = $O,\n   pulSize          = PTR (2)\n   ",
     "<--\n   pulSize          = PTR (2)\n", "###  C_GetObjectSize FAILED\n", nullptr,
     "<--\n   pulSize          = PTR (0)\n"},
    {"C_GetAttributeValue",
     [](auto& p11, auto session) { return p11->C_GetAttributeValue(session, 1, &g_label, 1); },
     "-->\n   hSession  = $S,\n   hObject   = $O,\n   pTemplate = PTR,\n" UNREAD_LABEL_TEXT
     "\n   ulCount   = 1\n   ",
     "<--\n   pTemplate = PTR,\n" LABEL_TEXT "\n", "### C_GetAttributeValue FAILED\n", nullptr,
     "<--\n   pTemplate = PTR,\n" UNREAD_LABEL_TEXT "\n"},
    {"C_SetAttributeValue",
     [](auto& p11, auto session) { return p11->C_SetAttributeValue(session, 1, &g_label, 1); },
     "-->\n   hSession  = $S,\n   hObject   = $O,\n   pTemplate = PTR,\n   " LABEL_TEXT
     "\n   ulCount   = 1\n   ",
     kNoOutputLine, "###  C_SetAttributeValue FAILED\n"},
    {"C_FindObjectsInit",
     [](auto& p11, auto session) { return p11->C_FindObjectsInit(session, &g_label, 1); },
     "-->\n   hSession  = $S,\n   pTemplate = PTR,\n   " LABEL_TEXT "\n   ulCount   = 1\n   ",
     kNoOutputLine, "###  C_FindObjectsInit FAILED\n",
     "-->\n   Log Outside Lock,\n   hSession  = $V,\n   pTemplate = PTR,\n\n   ulCount   = 1\n"},
    {"C_FindObjects",
     [](auto& p11, auto session) {
         // The 9 proves that the entry record prints what the caller passed in. On exit the count
         // is still 0, so the text has {NO ID} in place of the 9.
         CK_OBJECT_HANDLE found = 9;
         CK_ULONG count = 0;
         return p11->C_FindObjects(session, &found, 1, &count);
     },
     "-->\n   hSession                = $S,\n   phObject                = PTR (9),\n   ulMaxObjectCount        = 1,\n   pulObjectCount          = PTR (0)\n   ",
     "<--\n   phObject                = PTR , {NO ID}\n   pulObjectCount          = PTR (0)\n",
     "### C_FindObjects FAILED\n",
     "-->\n   Log Outside Lock,\n   hSession  = $V,\n   phObject = PTR,\n\n   ulMaxObjectCount   = 1\n\n   pulObjectCount   = PTR\n"},
    {"C_FindObjectsFinal", [](auto& p11, auto session) { return p11->C_FindObjectsFinal(session); },
     "-->\n   hSession = $S\n   ", kNoOutputLine, "###  C_FindObjectsFinal FAILED\n",
     "-->\n   Log Outside Lock,\n   hSession  = $V\n"},
    // These two come last, since they use the object and the session up.
    {"C_DestroyObject", [](auto& p11, auto session) { return p11->C_DestroyObject(session, 1); },
     "-->\n   hSession = $S,\n   hObject  = $O\n   ", kNoOutputLine,
     "### C_DestroyObject FAILED\n"},
    {"C_CloseSession", [](auto& p11, auto session) { return p11->C_CloseSession(session); },
     "-->\n   hSession = $S\n   ", kNoOutput, "###  C_CloseSession FAILED\n"},
};

// Comparing with string_view elements compares characters. With plain pointers the result would
// depend on whether equal literals share an address.
bool isOneOf(const SessionCall& call, std::initializer_list<std::string_view> names)
{
    return std::ranges::count(names, call.name) != 0;
}

/// The session is on the second of two libraries.
class SessionFrameTest : public CallTest {
protected:
    // The virtual slot 2 in the upper half and the table entry 1 in the lower 16 bits: 2 * 65536 +
    // 1 = 131073, the number that the records show.
    static constexpr CK_SESSION_HANDLE kSession = 0x20001;

    // Brings the module to the state that the texts assume. The search is needed although its
    // result is only checked: it gives the library's object 1001 its virtual handle 1. The final
    // forget() keeps these preparations out of what the tests look at.
    void begin()
    {
        token.addObject({{CKA_CLASS, CKO_DATA}});
        start();
        ASSERT_EQ(openSession(2), kSession);
        ASSERT_EQ(findObject(kSession, {}), 1U);
        forget();
    }

    // Puts the handles into a text. kSession gives "131073 (1)", any other handle its number and
    // -1 for the real one, such as "0 (-1)". The object is always "1 (1001)", even when the
    // session is refused.
    static std::string fill(std::string text, CK_SESSION_HANDLE session)
    {
        const std::string handle = std::to_string(session);
        const std::pair<const char*, std::string> fields[] = {
            {"$S", handle + (session == kSession ? " (1)" : " (-1)")},
            {"$V", handle},
            {"$O", "1 (1001)"},
        };
        // Replaces the first occurrence of a mark only, which is enough while no text repeats one.
        // A mark that the text lacks is passed over.
        for (const auto& [mark, value] : fields) {
            if (const std::size_t at = text.find(mark); at != text.npos) {
                text.replace(at, 2, value);
            }
        }
        return text;
    }

    /// Makes the call. After its entry records comes `last`, which is without a result when the
    /// call has ended in an exception.
    void expectCall(const SessionCall& call, CK_SESSION_HANDLE session, CK_RV rv, const char* last)
    {
        SCOPED_TRACE(call.name);
        // Everything checked below, the records as well as the calls that reached a library, has
        // to stem from this one call.
        forget();
        EXPECT_EQ(call.make(p11(), session), rv);

        const RecordsOf of{call.name};
        // Only kSession leads to a library here. A live session with another handle would be
        // expected to have none, so it can't be checked with this method.
        const long libid = session == kSession ? 2 : kNoLibrary;
        std::vector<LogRecord> expected;
        for (const char* text : {call.outsideLock, call.entry}) {
            if (text != nullptr) {
                expected.push_back(of.entry(libid, fill(text, session)));
            }
        }
        // CKR_FUNCTION_FAILED is the sign that the library threw. `last` is then a failure text,
        // which has no marks to fill and belongs to a record without a result.
        expected.push_back(rv == CKR_FUNCTION_FAILED ? of.entry(libid, last)
                                                     : of.exit(libid, fill(last, session), rv));
        if (tracing()) {
            EXPECT_THAT(trace.results(), ElementsAre(rv));
            for (const LogRecord& record : trace.records()) {
                // Reads as an implication: a record that has a result must also have a time, while
                // one without a result is free to have none.
                EXPECT_TRUE(record.timed || !record.rv) << record;
            }
        }
        expectRecords(trace, expected);
        // Holds for success, refusal and exception alike: no call on a session may stray to the
        // first library.
        EXPECT_THAT(other.calls(), IsEmpty());
    }

    // The order of these two declarations numbers the libraries: `other` becomes 1 and `token` 2.
    // The slot in kSession and the library id in expectCall() depend on it.
    ScriptedToken& other = addToken();
    ScriptedToken& token = addToken();
};

TEST_P(SessionFrameTest, ReachesTheSessionsLibraryUnderItsSemaphores)
{
    begin();
    for (const SessionCall& call : kCalls) {
        // These calls are expected to hold the rules semaphore as well as the tracker's, the
        // others the tracker's alone.
        const bool takesRules = isOneOf(
            call, {"C_DestroyObject", "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"});
        // The semaphores are looked at from inside the library's function, the one moment at which
        // the module must hold them. A value of 0 means taken. The handler refers to `takesRules`,
        // which lives just for this round, so the call has to be made before the round ends.
        token.on({call.name, 1}, [&](const Call&) {
            EXPECT_EQ(kTrackerSemaphore.value(), 0);
            EXPECT_EQ(kRulesSemaphore.value(), takesRules ? 0 : 1);
            return CKR_OK;
        });
        expectCall(call, kSession, CKR_OK, call.exit);
        // The library gets its own session number 1 and not the virtual 131073.
        EXPECT_EQ(token.lastCall(call.name).argument(0), 1U) << call.name;
    }
}

TEST_P(SessionFrameTest, RefusesAHandleThatNamesNoSession)
{
    begin();
    // No session at all, a live one with bit 8 set, and its entry under another slot.
    for (const CK_SESSION_HANDLE session : {0UL, kSession | 0x100, kFirstSession}) {
        // With bit 8 set the handle is 0x20101, which would pass for the live session if the
        // module looked at the low byte alone. Under slot 1 it is 0x10001, whose entry exists but
        // belongs to slot 2.
        for (const SessionCall& call : kCalls) {
            expectCall(call, session, CKR_SESSION_HANDLE_INVALID, call.refusalExit);
            EXPECT_THAT(token.calls(), IsEmpty()) << call.name;
        }
    }
}

// begin() can't be used here, because its search needs exports that are left out. C_CreateObject
// is not in the table and stays available, so creating an object yields the handle 1 instead.
TEST_P(SessionFrameTest, RefusesACallThatTheLibraryDoesNotExport)
{
    for (const SessionCall& call : kCalls) {
        token.leaveOut(call.name);
    }
    start();
    ASSERT_EQ(openSession(2), kSession);
    createObject(kSession, {{CKA_CLASS, CKO_DATA}});
    for (const SessionCall& call : kCalls) {
        // The session itself is valid, so the records name library 2, unlike those for an unknown
        // handle.
        expectCall(call, kSession, CKR_GENERAL_ERROR, call.refusalExit);
    }
    // C_CloseSession was among the refused calls, so this also shows that a close the library
    // can't carry out does not forget the session.
    EXPECT_EQ(sessionInfo(kSession), CKR_OK);
}

TEST_P(SessionFrameTest, AnExceptionOfTheLibraryFailsTheCallAndKeepsTheSession)
{
    begin();
    for (const SessionCall& call : kCalls) {
        token.throwAt({call.name, 1});
        expectCall(call, kSession, CKR_FUNCTION_FAILED, call.failure);
    }
    // The last exception came from C_CloseSession, and even that one leaves the session usable.
    EXPECT_EQ(sessionInfo(kSession), CKR_OK);
}

TEST_P(SessionFrameTest, ASessionThatItsLibraryCallsInvalidIsForgottenExceptByThePinCalls)
{
    begin();
    for (const SessionCall& call : kCalls) {
        SCOPED_TRACE(call.name);
        // Every round needs a new session, as most calls lose theirs. The one from begin() stays
        // open, so the new handle is never kSession and expectCall() would take it for unknown.
        const CK_SESSION_HANDLE session = openSession(2);
        token.fail({call.name, 1}, CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(call.make(p11(), session), CKR_SESSION_HANDLE_INVALID);

        // The closing record differs between the calls: some have lost the library by then, others
        // still name it.
        if (tracing() && isOneOf(call, {"C_Logout", "C_SetOperationState"})) {
            EXPECT_EQ(trace.records().back().libid, kNoLibrary);
        } else if (tracing() &&
                   isOneOf(call, {"C_Login", "C_GetOperationState", "C_CloseSession"})) {
            EXPECT_EQ(trace.records().back().libid, 2);
        }
        EXPECT_EQ(sessionInfo(session),
                  isOneOf(call, {"C_InitPIN", "C_SetPIN"}) ? CKR_OK : CKR_SESSION_HANDLE_INVALID);
    }
}

TEST_P(SessionFrameTest, NullPointersGoToTheLibraryAndGiveOneLineRecords)
{
    begin();
    // Comes after begin(), since from here on the library answers everything with this error,
    // openings included.
    token.fail(kAnyCall, CKR_ARGUMENTS_BAD);
    // The result is passed by value, so the call is already over when the body runs and its
    // records are there to be read. `field` carries the padding of the record, which has to match
    // too.
    const auto expectOneLine = [&](const char* name, CK_RV rv, const std::string& field,
                                   const char* exitEnd = "\n") {
        SCOPED_TRACE(name);
        EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
        EXPECT_EQ(token.calls(name).size(), 1U);
        if (tracing()) {
            const std::vector<LogRecord> records = trace.records(name);
            // Counted from the end, because C_FindObjects writes an additional record ahead of its
            // entry. With fewer than two records the index wraps round and at() throws.
            EXPECT_EQ(records.at(records.size() - 2).text, "-->\n   " + field + "= NULL_PTR\n   ");
            EXPECT_EQ(records.back().text, "<--\n   " + field + "= NULL_PTR" + exitEnd);
        }
        forget();
    };
    expectOneLine("C_GetOperationState", p11()->C_GetOperationState(kSession, g_state, nullptr),
                  "pulOperationStateLen ", "\n   ");
    expectOneLine("C_CopyObject", p11()->C_CopyObject(kSession, 1, nullptr, 3, nullptr),
                  "phNewObject          ");
    expectOneLine("C_GetObjectSize", p11()->C_GetObjectSize(kSession, 1, nullptr),
                  "pulSize          ");
    expectOneLine("C_GetAttributeValue", p11()->C_GetAttributeValue(kSession, 1, nullptr, 3),
                  "pTemplate      ");
    // With both pointers null the record names the object pointer. The count is named only when it
    // alone is missing, as in the next call.
    expectOneLine("C_FindObjects", p11()->C_FindObjects(kSession, nullptr, 3, nullptr),
                  "phObject                ");
    expectOneLine("C_FindObjects", p11()->C_FindObjects(kSession, &g_number, 1, nullptr),
                  "pulObjectCount          ");

    // For these calls it is the arguments that count: the session arrives as 1 and the object as
    // 1001, while the null pointer and the length 3 are passed on as they are.
    EXPECT_EQ(p11()->C_SetAttributeValue(kSession, 1, nullptr, 3), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(token.lastCall("C_SetAttributeValue").hasArguments(1, 1001, nullptr, 3));
    EXPECT_EQ(p11()->C_FindObjectsInit(kSession, nullptr, 3), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(token.lastCall("C_FindObjectsInit").hasArguments(1, nullptr, 3));
    EXPECT_EQ(p11()->C_SetOperationState(kSession, nullptr, 3, 0, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11()->C_GetSessionInfo(kSession, nullptr), CKR_ARGUMENTS_BAD);
}

/// The buffers are on the heap and exactly as long as the caller says, so that the address
/// sanitizer sees a read beyond them.
TEST_P(SessionFrameTest, NoLengthThatALibraryWritesBackIsTrusted)
{
    begin();
    // One byte more than an eight-byte CK_ULONG holds, then 1048576, then the largest of the
    // three.
    for (const CK_ULONG claimed : {9UL, 1UL << 20, kAllOnes}) {
        for (const CK_RV rv : {CKR_OK, CKR_BUFFER_TOO_SMALL}) {
            token.on(kAnyCall, [=](const Call& call) {
                if (call.name == "C_GetAttributeValue") {
                    // With two attributes in the template this is the entry at index 1, the one
                    // that points to the heap buffer. The label keeps its length.
                    call.argument<CK_ATTRIBUTE*>(2)[call.argument(3) - 1].ulValueLen = claimed;
                } else {
                    *call.argument<CK_ULONG*>(call.name == "C_FindObjects" ? 3 : 2) = claimed;
                }
                return rv;
            });
            // The buffer already holds a real object number, because the scripted answer of
            // C_FindObjects sets just the count and leaves the handle as it finds it.
            const auto buffer = std::make_unique<CK_ULONG>(kFirstRealObject);
            auto* bytes = reinterpret_cast<CK_BYTE*>(buffer.get());

            CK_ULONG length = sizeof *buffer;
            EXPECT_EQ(p11()->C_GetOperationState(kSession, bytes, &length), rv);
            EXPECT_EQ(length, claimed);

            // Set anew since the call before has replaced it by `claimed`.
            length = sizeof *buffer;
            EXPECT_EQ(p11().C_NRV_GetSpecificParam(2, 7, &length, bytes), rv);
            EXPECT_EQ(length, claimed);

            CK_ATTRIBUTE wanted[] = {g_label, {CKA_ID, bytes, sizeof *buffer}};
            EXPECT_EQ(p11()->C_GetAttributeValue(kSession, 1, wanted, 2), rv);
            // The caller sees the library's length unchanged. The module may not read by it, but
            // it doesn't correct it either.
            EXPECT_EQ(wanted[1].ulValueLen, claimed);

            // There is room for one handle while the library claims at least nine.
            EXPECT_EQ(p11()->C_FindObjects(kSession, buffer.get(), 1, &length), rv);
        }
    }
}

// Runs each test twice, once for either value of the parameter.
INSTANTIATE_TEST_SUITE_P(Trace, SessionFrameTest, testing::Bool(), CallTest::nameOf);

} // namespace
} // namespace torvik::test
