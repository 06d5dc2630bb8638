/*
 * Checks which libraries from the RouterLibs setting end up in the module's table, and what
 * happens to slots, sessions and versions when one fails, objects or is removed. The tests drive
 * the module through its function list and its exports for adding and removing libraries. They
 * then compare the exported table with the calls that the scripted tokens recorded. The fixture
 * adds three tokens first, so a test that changes no setting finds them as slots 1 to 3. A load
 * needs C_Initialize first and then a second call, which may be C_Initialize again or C_GetInfo.
 */
#include "support/ModuleTest.h"

namespace torvik::test {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;
using Paths = std::vector<std::string>;

/// An entry of the exported hPkcsDll.
struct TableEntry {
    // The layout has to match the module's own entries: entry() steps through the exported array
    // by the size of this struct, so a changed member would make it read from the wrong place.
    void* handle;
    CK_VERSION libraryVersion;
};

class Libraries : public ModuleTest {
protected:
    /// The paths in the exported table, whose other entries must be empty.
    Paths loaded()
    {
        // The table counts from 1. With PkcsCount at 2, entries 1 and 2 must have a handle and a
        // name, while 0, 3 and 4 must have neither.
        const CK_ULONG count = *p11().symbol<CK_ULONG>("PkcsCount");
        // Each name has 128 bytes with its terminator, so a path of 127 characters is the longest
        // that fits.
        const auto* names = p11().symbol<char[128]>("szPkcsLibName");
        for (CK_ULONG number = 0; number <= 4; ++number) {
            const bool used = number >= 1 && number <= count;
            EXPECT_EQ(entry(number).handle != nullptr, used) << number;
            EXPECT_EQ(names[number][0] != '\0', used) << number;
        }
        return {names + 1, names + 1 + count};
    }

    TableEntry entry(CK_ULONG number) { return p11().symbol<TableEntry>("hPkcsDll")[number]; }

    /// Initialises twice, which loads the libraries.
    CK_RV loadStep()
    {
        // This call has to succeed even when RouterLibs names nothing usable. The failed load
        // shows in the answer of the second call, which is why that one is returned.
        requireOk(p11()->C_Initialize(nullptr), "C_Initialize");
        return p11()->C_Initialize(nullptr);
    }

    // The order of these three members is the order of the libraries, and so of their slots.
    ScriptedToken& first = addToken();
    ScriptedToken& second = addToken();
    ScriptedToken& third = addToken();
};

/// The same file under a path of that length.
std::string stretched(const std::string& path, std::size_t length)
{
    // Linux reads a run of leading slashes as one, so the longer path opens the same file. The
    // length must not be below the size of the path, as the unsigned difference would wrap.
    return std::string(length - path.size(), '/') + path;
}

TEST_F(Libraries, RouterLibsIsSplitIntoAtMostFourWholePieces)
{
    const std::string a = first.path();
    const std::string b = second.path();
    const std::string c = third.path();
    const std::string longest = stretched(a, 127);
    const std::string filler = std::string(127, 'x') + ';';
    const fs::path copyOfModule = Sandbox::folder() / "copy.so";
    fs::copy_file(Module::builtPath(), copyOfModule);

    // Empty and unusable pieces use up the four places too: after ";;;" the path a is the fourth
    // piece and b, the fifth, is ignored. A path of 128 characters is skipped and c after it still
    // loads. Three fillers take 3 * 128 = 384 characters, so with a path of 126 the setting has
    // 510 and works, while 511 loads nothing. The last case skips the module itself and a copy of
    // it.
    const std::pair<std::string, Paths> cases[] = {
        {"", {}},
        {b + ';' + a + ';', {b, a}},
        {a + ";;/no/such/library.so;" + b, {a, b}},
        {";;;" + a + ';' + b, {a}},
        {a + ";x", {a}},
        {longest + ';' + stretched(b, 128) + ';' + c, {longest, c}},
        // Cut to what the table or the buffer holds, each of these would name a library.
        {longest + "x", {}},
        {filler + filler + filler + stretched(a, 126), {stretched(a, 126)}},
        {filler + filler + filler + stretched(a, 126) + "x", {}},
        {Module::builtPath().string() + ';' + copyOfModule.string() + ';' + a, {a}},
    };
    for (const auto& [routerLibs, expected] : cases) {
        SCOPED_TRACE(routerLibs);
        set("RouterLibs", routerLibs);
        EXPECT_EQ(loadStep(), expected.empty() ? CKR_GENERAL_ERROR : CKR_OK);
        EXPECT_EQ(loaded(), expected);
        // Finalizing succeeds after a failed load as well, because the first C_Initialize still
        // counts. It also empties the table for the next case.
        EXPECT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
        EXPECT_THAT(loaded(), IsEmpty());
    }
    // After ten rounds the shared segment still counts one load, so the copy of the module has
    // left no count behind.
    EXPECT_EQ(lockSegment().value().loadCounter, 1U);
}

TEST_F(Libraries, ThoseThatDoNotStartAreDroppedAndTheRestMoveUp)
{
    // A library is dropped when it lacks one of the two functions that the load calls, answers an
    // error from one of them or throws.
    const std::function<void(ScriptedToken&)> faults[] = {
        [](ScriptedToken& token) { token.leaveOut("C_Initialize"); },
        [](ScriptedToken& token) { token.leaveOut("C_GetInfo"); },
        [](ScriptedToken& token) { token.fail("C_Initialize", CKR_DEVICE_ERROR); },
        [](ScriptedToken& token) { token.throwAt("C_Initialize"); },
        [](ScriptedToken& token) { token.fail("C_GetInfo", CKR_DEVICE_ERROR); },
    };
    // A version of its own shows that entry 2 takes over the version along with the path. The
    // other tokens report 4.2.
    second.edit([](TokenState& state) { state.info.libraryVersion = {7, 9}; });
    for (const auto& fault : faults) {
        SCOPED_TRACE(&fault - faults);
        set("RouterLibs", first.path());
        // The faulty library stands between the two good ones, so the second has to move from the
        // third place to entry 2.
        ScriptedToken& faulty = addToken();
        addLibrary(second.path());
        fault(faulty);

        ASSERT_EQ(loadStep(), CKR_OK);
        EXPECT_THAT(loaded(), ElementsAre(first.path(), second.path()));
        EXPECT_FALSE(faulty.isLoaded());
        EXPECT_THAT(entry(1).libraryVersion, testing::FieldsAre(4, 2));
        EXPECT_THAT(entry(2).libraryVersion, testing::FieldsAre(7, 9));
        EXPECT_EQ(slotOf("token2"), 2U);
        EXPECT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
    }
}

TEST_F(Libraries, OneThatObjectsToHowItIsCalledStopsTheLoad)
{
    ASSERT_EQ(p11()->C_Initialize(nullptr), CKR_OK);
    // These three answers end the whole load instead of dropping one library. The first, already
    // started, is finalized again, the third is not called at all, and the code reaches the
    // application unchanged.
    for (const CK_RV objection : {CKR_ARGUMENTS_BAD, CKR_NEED_TO_CREATE_THREADS, CKR_CANT_LOCK}) {
        forget();
        second.fail("C_Initialize", objection);
        EXPECT_EQ(p11()->C_GetInfo(nullptr), objection);
        EXPECT_THAT(first.callNames(), ElementsAre("C_Initialize", "C_GetInfo", "C_Finalize"));
        EXPECT_THAT(third.calls(), IsEmpty());
        EXPECT_THAT(loaded(), IsEmpty());
        EXPECT_FALSE(first.isLoaded() || second.isLoaded() || third.isLoaded());
    }
    second.clearScript();
    // The next call that needs the libraries loads all three, without another C_Initialize.
    EXPECT_THAT(slots(), SizeIs(3));
}

TEST_F(Libraries, HandlesStayWithTheirLibraryWhenGetInfoDropsAnother)
{
    for (ScriptedToken* token : {&first, &second, &third}) {
        // The label is the library's file name, so reading it back later tells which library
        // answered for a handle.
        token->addObject({{CKA_LABEL, token->path().filename().string()}});
    }
    start();
    const std::array sessions{openSession(1), openSession(2), openSession(3)};
    const std::array objects{findObject(sessions[0], {}), findObject(sessions[1], {}),
                             findObject(sessions[2], {})};

    first.fail("C_GetInfo", CKR_DEVICE_ERROR);
    // The answer is CKR_OK although the first library failed, because the third, asked last,
    // succeeded.
    EXPECT_EQ(p11()->C_GetInfo(nullptr), CKR_OK);
    EXPECT_FALSE(first.isLoaded());
    EXPECT_THAT(loaded(), ElementsAre(second.path(), third.path()));

    CK_ULONG size = 0;
    CK_SLOT_INFO slotInfo;
    EXPECT_EQ(p11()->C_GetSlotInfo(1, &slotInfo), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11()->C_Logout(sessions[0]), CKR_SESSION_HANDLE_INVALID);
    // An object handle of the dropped library is refused even in a session of another one, rather
    // than being passed on as a number that library might know.
    EXPECT_EQ(p11()->C_GetObjectSize(sessions[1], objects[0], &size), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(readAttribute(sessions[1], objects[1], CKA_LABEL).value, bytesOf("libtoken2.so"));
    // The third library is now entry 2 of the table, yet its old handles still lead to it.
    EXPECT_EQ(readAttribute(sessions[2], objects[2], CKA_LABEL).value, bytesOf("libtoken3.so"));

    // A new reader under the dropped one's real ID must not inherit its virtual one.
    second.pullReader();
    second.plugReader(kRealSlot, Reader("another reader", "newcomer"));
    EXPECT_NE(slotOf("newcomer"), 1U);
    EXPECT_EQ(slotOf("token3"), 3U);
}

TEST_F(Libraries, GetInfoAnswersAsTheLastLibraryDid)
{
    start();
    CK_INFO info{};
    third.fail("C_GetInfo", CKR_DEVICE_ERROR);
    EXPECT_EQ(p11()->C_GetInfo(&info), CKR_DEVICE_ERROR);
    // The caller's structure is filled in although the call answers an error. The failing library
    // is dropped, so the same call then succeeds.
    EXPECT_EQ(info.libraryVersion.major, 6);
    EXPECT_EQ(p11()->C_GetInfo(&info), CKR_OK);

    first.throwAt("C_GetInfo");
    second.fail("C_GetInfo", CKR_DEVICE_ERROR);
    // Now both remaining libraries fail and none is left, which gives CKR_GENERAL_ERROR rather
    // than the second one's CKR_DEVICE_ERROR.
    EXPECT_EQ(p11()->C_GetInfo(&info), CKR_GENERAL_ERROR);
    EXPECT_THAT(loaded(), IsEmpty());
    EXPECT_THAT(slots(), IsEmpty());
}

TEST_F(Libraries, AddAndRemoveLoadAndUnloadWithoutInitializing)
{
    unsigned char name[] = "libtoken1.so";
    EXPECT_EQ(p11().C_AddPkcsLib(name), CKR_OK);
    EXPECT_THAT(loaded(), IsEmpty());
    EXPECT_EQ(p11().C_AddPkcsLib(nullptr), CKR_OK);
    EXPECT_THAT(loaded(), SizeIs(3));

    addToken();
    EXPECT_EQ(p11().C_AddPkcsLib(nullptr), CKR_OK);
    // With four entries the table is full, so a further name is refused. Removing that bare name
    // answers CKR_OK but leaves all four entries.
    EXPECT_EQ(p11().C_AddPkcsLib(name), CKR_GENERAL_ERROR);
    EXPECT_EQ(p11().C_RemovePkcsLib(name), CKR_OK);
    EXPECT_THAT(loaded(), SizeIs(4));

    EXPECT_EQ(p11().C_RemovePkcsLib(nullptr), CKR_OK);
    EXPECT_THAT(loaded(), IsEmpty());
    EXPECT_FALSE(first.isLoaded());
    // Loading and unloading in this way call no function of the library, not even C_Initialize or
    // C_Finalize.
    EXPECT_THAT(first.calls(), IsEmpty());

    fs::remove(Sandbox::configRoot() / "Multiplexer");
    EXPECT_EQ(p11().C_AddPkcsLib(nullptr), CKR_GENERAL_ERROR);
}

TEST_F(Libraries, AddingRunningLibrariesAgainKeepsTheirVersionsAndSessions)
{
    start();
    const CK_SESSION_HANDLE session = openSession(1);
    set("RouterLibs", second.path().string() + ';' + first.path().string());
    EXPECT_EQ(p11().C_AddPkcsLib(nullptr), CKR_OK);

    // The new order makes the first library entry 2. It still has its version 4.2, and the session
    // opened when it was entry 1 still reaches it.
    EXPECT_THAT(entry(2).libraryVersion, testing::FieldsAre(4, 2));
    login(session);
    EXPECT_THAT(first.calls("C_Login"), SizeIs(1));
    EXPECT_FALSE(third.isLoaded());
}

} // namespace
} // namespace torvik::test
