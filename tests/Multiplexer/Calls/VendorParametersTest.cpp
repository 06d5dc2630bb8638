/*
 * Checks how the module handles the two vendor calls that read and write a parameter by type. The
 * library name is answered by the module itself, the container types take a session handle, and
 * other types go to the library behind the slot. The helper get() makes the reading call and
 * leaves its results in value and length, while getEntry() and setEntry() build the record text to
 * compare with the trace. Reading and writing are logged differently, so their expected records
 * are put together separately.
 */
#include "CallTest.h"

namespace torvik::test {
namespace {

using testing::IsEmpty;

// A type that the module does not answer itself, so it is passed on to the slot's library.
constexpr CK_ULONG kLibrarysOwnType = 7;

class VendorParametersTest : public CallTest {
protected:
    CK_RV get(CK_SLOT_ID slot, CK_ULONG type, CK_ULONG capacity)
    {
        // The buffer starts as question marks, so bytes that the call did not write stay
        // recognisable. The length goes in as the capacity and comes back as the size reported by
        // the call.
        value.assign(capacity, '?');
        length = capacity;
        return p11().C_NRV_GetSpecificParam(slot, type, &length, value.data());
    }

    static std::string getEntry(CK_SLOT_ID slot, CK_ULONG type, const std::string& lengthText)
    {
        return "-->\n   ulTarget  = " + std::to_string(slot) +
               ",\n   ulType    = " + std::to_string(type) + ",\n   pulLength = " + lengthText +
               ",\n   pValue    = PTR\n   ";
    }

    static std::string setEntry(CK_ULONG target, CK_ULONG type)
    {
        return "-->\n   ulTarget  = " + std::to_string(target) +
               ",\n   ulType    = " + std::to_string(type) +
               ",\n   ulLength  = 2,\n   pValue    = PTR\n   ";
    }

    const RecordsOf getting{"C_NRV_GetSpecificParam"};
    const RecordsOf setting{"C_NRV_SetSpecificParam"};
    std::string value;
    CK_ULONG length = 0;
};

TEST_P(VendorParametersTest, TheShortNameOfALibraryHasNoFolderPrefixOrExtension)
{
    // Only the last extension goes, so libfoo.1.2.so keeps its 1.2. A backslash ends a folder just
    // as a slash does, and lib.so has nothing left once prefix and extension are gone.
    const std::pair<const char*, std::string> names[] = {
        {"libfoo.1.2.so", "foo.1.2"}, {"bar", "bar"}, {"liba\\libb.dll", "b"}, {"lib.so", ""}};
    std::list<ScriptedToken> tokens;
    for (const auto& name : names) {
        const std::filesystem::path link = Sandbox::folder() / name.first;
        // The link carries the name under test, while the scripted library behind it keeps a
        // numbered name of its own.
        create_symlink(tokens.emplace_back(std::to_string(tokens.size())).path(), link);
        addLibrary(link);
    }
    start();
    CK_SLOT_ID slot = 0;
    for (const auto& [file, name] : names) {
        // Slots are numbered from 1 in the order in which the libraries were added, so the counter
        // follows the table.
        EXPECT_EQ(get(++slot, NRV_PARAM_LIBRARY_NAME, 16), CKR_OK);
        // The reported length includes the terminating null: 4 for bar, and 1 for the empty name.
        EXPECT_EQ(value.substr(0, length), name + '\0') << file;
    }
    // The tokens are local to this test, so the module is finalized while they still exist.
    EXPECT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
}

TEST_P(VendorParametersTest, TheModuleAnswersTheNameBySizeProtocol)
{
    constexpr CK_ULONG kType = NRV_PARAM_LIBRARY_NAME;
    // The library lacks the export, so an answer can come only from the module.
    addToken("tok").leaveOut("C_NRV_GetSpecificParam");
    start();
    // The name tok needs 4 bytes with its null, so 4 is the smallest capacity that succeeds. A
    // success writes an entry record and no exit record.
    EXPECT_EQ(get(1, kType, 4), CKR_OK);
    EXPECT_STREQ(value.c_str(), "tok");
    expectRecords(trace, {getting.entry(1, getEntry(1, kType, "PTR (4)"))});

    // One byte too few leaves the buffer untouched and raises the length to 4, which the exit
    // record shows.
    EXPECT_EQ(get(1, kType, 3), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(value, "???");
    expectRecords(trace, {getting.entry(1, getEntry(1, kType, "PTR (3)")),
                          getting.exit(1, getEntry(1, kType, "PTR (4)"), CKR_BUFFER_TOO_SMALL)});

    EXPECT_EQ(p11().C_NRV_GetSpecificParam(1, kType, nullptr, value.data()), CKR_ARGUMENTS_BAD);
    expectRecords(trace, {getting.entry(1, getEntry(1, kType, "(nil) (0)")),
                          getting.exit(1, getEntry(1, kType, "(nil) (0)"), CKR_ARGUMENTS_BAD)});

    // Without a buffer the call is a size query, and it succeeds even though the given length is
    // 0.
    length = 0;
    EXPECT_EQ(p11().C_NRV_GetSpecificParam(1, kType, &length, nullptr), CKR_OK);
    EXPECT_EQ(length, 4U);
}

TEST_P(VendorParametersTest, OtherTypesGoToTheSlotsLibrary)
{
    // The first token only takes slot 1, so the calls below must be routed to the second library.
    addToken();
    ScriptedToken& token = addToken();
    start();
    token.on(kAnyCall, [](const Call& call) {
        // A write reaches the library with the rules semaphore held, a read with it free.
        // Returning nullopt leaves the answer to the token's script.
        EXPECT_EQ(kRulesSemaphore.value(), call.name == "C_NRV_SetSpecificParam" ? 0 : 1);
        return std::nullopt;
    });
    value = "on";
    const std::string entry = setEntry(2, kLibrarysOwnType);
    // A write is recorded twice without a library and then once more, at debug level, under the
    // library that it goes to.
    const LogRecord opening[] = {setting.entry(kNoLibrary, entry), setting.entry(kNoLibrary, " "),
                                 setting.entry(2, entry, Priority::Debug)};
    EXPECT_EQ(p11().C_NRV_SetSpecificParam(2, kLibrarysOwnType, 2, value.data()), CKR_OK);
    expectRecords(trace, {opening[0], opening[1], opening[2],
                          setting.exit(2, kNoOutput, CKR_OK, Priority::Debug),
                          setting.exit(kNoLibrary, kNoOutput)});

    const auto expectReading = [&](CK_ULONG capacity, CK_RV rv, const std::string& shown) {
        EXPECT_EQ(get(2, kLibrarysOwnType, capacity), rv);
        const std::string given = "PTR (" + std::to_string(capacity) + ")";
        const std::string exit = "<--\n   pulLength = PTR (2),\n   pValue    = PTR (";
        expectRecords(trace, {getting.entry(2, getEntry(2, kLibrarysOwnType, given)),
                              getting.exit(2, exit + shown + ")\n   ", rv)});
    };
    // Until the library has answered CKR_OK, the buffer holds the application's bytes.
    expectReading(1, CKR_BUFFER_TOO_SMALL, "HEXA:  ");
    // The library writes two bytes and reports 2, so the third byte of the buffer keeps its
    // question mark.
    expectReading(3, CKR_OK, "ASCII: on");
    EXPECT_EQ(value, "on?");

    token.throwAt(kAnyCall);
    EXPECT_EQ(p11().C_NRV_SetSpecificParam(2, kLibrarysOwnType, 2, value.data()),
              CKR_FUNCTION_FAILED);
    EXPECT_EQ(get(2, kLibrarysOwnType, 3), CKR_FUNCTION_FAILED);
    // When the library throws, a FAILED record stands where the exit record would be, and the
    // application gets CKR_FUNCTION_FAILED.
    expectRecords(trace, {opening[0], opening[1], opening[2],
                          setting.entry(2, "### C_NRV_SetSpecificParam FAILED\n", Priority::Error),
                          getting.entry(2, getEntry(2, kLibrarysOwnType, "PTR (3)")),
                          getting.entry(2, "### C_NRV_GetSpecificParam FAILED\n")});
}

TEST_P(VendorParametersTest, BothAreRefusedWithoutASlotOrWithoutTheExport)
{
    ScriptedToken& token = addToken();
    token.leaveOut("C_NRV_GetSpecificParam");
    token.leaveOut("C_NRV_SetSpecificParam");
    start();
    // One token is loaded, so only slot 1 exists. Slot 257 is 256 + 1 and would pass for slot 1 if
    // only its low byte were compared. The last case has a valid slot but no export, so its
    // records carry library 1 and the error is a different one.
    const struct {
        CK_SLOT_ID slot;
        CK_ULONG type;
        long libid;
        CK_RV rv;
    } cases[] = {
        {0, NRV_PARAM_LIBRARY_NAME, kNoLibrary, CKR_SLOT_ID_INVALID},
        {257, NRV_PARAM_LIBRARY_NAME, kNoLibrary, CKR_SLOT_ID_INVALID},
        {2, kLibrarysOwnType, kNoLibrary, CKR_SLOT_ID_INVALID},
        {1, kLibrarysOwnType, 1, CKR_GENERAL_ERROR},
    };
    for (const auto& [slot, type, libid, rv] : cases) {
        EXPECT_EQ(get(slot, type, 2), rv) << slot;
        EXPECT_EQ(p11().C_NRV_SetSpecificParam(slot, type, 2, value.data()), rv) << slot;
        expectRecords(
            trace,
            {getting.entry(libid, getEntry(slot, type, "PTR (2)")),
             getting.exit(libid, "<--\n   pulLength = PTR (2),\n   pValue    = PTR (HEXA:  )\n   ",
                          rv),
             setting.entry(kNoLibrary, setEntry(slot, type)), setting.entry(kNoLibrary, " "),
             setting.entry(libid, setEntry(slot, type), Priority::Debug),
             setting.exit(libid, kNoOutput, rv, Priority::Error)});
    }
}

TEST_P(VendorParametersTest, TheKeyContainerTypesTakeASessionAndARebuildExactlyOneByte)
{
    constexpr CK_ULONG kRebuild = NRV_PARAM_REBUILD_CONTAINERS;
    ScriptedToken& token = addToken();
    start();
    const CK_SESSION_HANDLE session = openSession();
    // Opening the session has called the library, so those calls are dropped before the check at
    // the end that none were made.
    forget();
    // The first argument is a session handle here, not a slot. A length of 2 and, further down, a
    // null value are both answered with CKR_OK without a call to the library.
    EXPECT_EQ(p11().C_NRV_SetSpecificParam(session, kRebuild, 2, &length), CKR_OK);
    expectRecords(trace, {setting.entry(kNoLibrary, setEntry(session, kRebuild)),
                          setting.exit(kNoLibrary, kNoOutput)});
    EXPECT_EQ(p11().C_NRV_SetSpecificParam(session, kRebuild, 1, nullptr), CKR_OK);

    for (const CK_ULONG type : {NRV_PARAM_DEFAULT_CONTAINER, kRebuild}) {
        // 1 is a valid slot but not an open session, so both types refuse it.
        EXPECT_EQ(p11().C_NRV_SetSpecificParam(1, type, 1, &length), CKR_SESSION_HANDLE_INVALID);
    }
    EXPECT_THAT(token.calls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Trace, VendorParametersTest, testing::Bool(), CallTest::nameOf);

} // namespace
} // namespace torvik::test
