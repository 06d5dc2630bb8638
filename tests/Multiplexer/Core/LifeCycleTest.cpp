/*
 * Checks when the module loads, starts and stops its libraries between C_Initialize and
 * C_Finalize, and which answer the application gets. The first C_Initialize only prepares; the
 * load follows with a second one or with the first call that needs the libraries. The
 * application's mutex callbacks, the tracker semaphore and the scripted tokens can all be made to
 * fail or wait, so the tests can stop the module halfway. Afterwards they check that no mutex,
 * lock or library is left behind.
 */
#include "support/ModuleTest.h"

#include <future>

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;
using Callback = AppMutexes::Callback;

class LifeCycle : public ModuleTest {
protected:
    CK_RV initialize(CK_C_INITIALIZE_ARGS* args = nullptr) { return p11()->C_Initialize(args); }
    CK_RV finalize() { return p11()->C_Finalize(nullptr); }

    /// Any call that needs the libraries.
    CK_RV use()
    {
        // A null list asks for the number of slots alone, so no buffer is needed. Not every call
        // would do here: C_GetTokenInfo and C_DigestInit answer CKR_CRYPTOKI_NOT_INITIALIZED
        // instead of loading.
        CK_ULONG count = 0;
        return p11()->C_GetSlotList(CK_FALSE, nullptr, &count);
    }

    ScriptedToken& token = addToken();
};

TEST_F(LifeCycle, TheFirstCallThatNeedsTheLibrariesLoadsThem)
{
    EXPECT_EQ(use(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(finalize(), CKR_CRYPTOKI_NOT_INITIALIZED);

    ASSERT_EQ(initialize(mutexes.arguments(CKF_OS_LOCKING_OK)), CKR_OK);
    CK_TOKEN_INFO tokenInfo;
    CK_MECHANISM digest{CKM_SHA256, nullptr, 0};
    EXPECT_EQ(p11()->C_GetTokenInfo(1, &tokenInfo), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11()->C_DigestInit(1, &digest), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_FALSE(token.isLoaded());
    // With CKF_OS_LOCKING_OK the application's mutex is created by the load, not by C_Initialize,
    // so none exists yet.
    EXPECT_EQ(mutexes.alive(), 0);

    EXPECT_EQ(use(), CKR_OK);
    EXPECT_THAT(token.callNames(), ElementsAre("C_Initialize", "C_GetInfo", "C_GetInfo",
                                               "C_GetSlotList", "C_GetSlotInfo"));
    // The application's arguments stay with the module; the library is started with a null
    // pointer.
    EXPECT_TRUE(token.lastCall("C_Initialize").hasArguments(nullptr));
    EXPECT_EQ(mutexes.alive(), 1);

    const CK_SESSION_HANDLE session = openSession();
    EXPECT_EQ(finalize(), CKR_OK);
    EXPECT_FALSE(token.isLoaded());
    EXPECT_EQ(mutexes.alive(), 0);
    EXPECT_EQ(use(), CKR_CRYPTOKI_NOT_INITIALIZED);

    start();
    // A session handle from before C_Finalize stays invalid after a new start, and the module
    // refuses it without asking the library.
    EXPECT_EQ(p11()->C_Logout(session), CKR_SESSION_HANDLE_INVALID);
    EXPECT_THAT(token.calls(), IsEmpty());
}

TEST_F(LifeCycle, FinalizeCountsTheInitializationsDown)
{
    EXPECT_EQ(initialize(), CKR_OK);
    EXPECT_EQ(initialize(), CKR_OK);
    EXPECT_TRUE(token.isLoaded());
    // Two initializations are the most that count: the first prepares, the second loads, and a
    // third is refused. Two calls of C_Finalize therefore balance them, and the library sees just
    // the second.
    EXPECT_EQ(initialize(), CKR_CRYPTOKI_ALREADY_INITIALIZED);

    EXPECT_EQ(finalize(), CKR_OK);
    EXPECT_EQ(use(), CKR_OK);
    EXPECT_EQ(finalize(), CKR_OK);
    EXPECT_THAT(token.calls("C_Finalize"), SizeIs(1));
    EXPECT_EQ(finalize(), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(LifeCycle, BadArgumentsLeaveTheModuleUninitialized)
{
    constexpr CK_FLAGS kNoThreads = CKF_LIBRARY_CANT_CREATE_OS_THREADS;
    // The first two rows fix the order of the checks. A reserved pointer is reported before the
    // ban on threads, and that ban before a missing callback.
    const struct {
        CK_FLAGS flags;
        bool reserved;
        bool lacksCallback;
        CK_RV answer;
    } cases[] = {
        {kNoThreads, true, false, CKR_ARGUMENTS_BAD},
        {kNoThreads, false, true, CKR_NEED_TO_CREATE_THREADS},
        {0, false, true, CKR_ARGUMENTS_BAD},
        {CKF_OS_LOCKING_OK, false, true, CKR_ARGUMENTS_BAD},
        {0, false, false, CKR_HOST_MEMORY},
    };
    // Only the last row has valid arguments and gets as far as creating the mutex, which then
    // fails. The single Create call counted at the end proves that the other rows were refused
    // earlier.
    mutexes.fail(Callback::Create, CKR_HOST_MEMORY);
    for (const auto& [flags, reserved, lacksCallback, answer] : cases) {
        CK_C_INITIALIZE_ARGS args = *mutexes.arguments(flags);
        // Any pointer that is not null will do, so the structure's own address serves.
        args.pReserved = reserved ? &args : nullptr;
        args.UnlockMutex = lacksCallback ? nullptr : args.UnlockMutex;
        EXPECT_EQ(initialize(&args), answer);
        EXPECT_EQ(use(), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
    EXPECT_EQ(mutexes.calls(Callback::Create), 1);
}

TEST_F(LifeCycle, AFailedLoadIsTriedAgainWithACopyOfTheArguments)
{
    // The structure is cleared right after C_Initialize, so a load that went back to the caller's
    // pointer would find no callbacks.
    auto args = std::make_unique<CK_C_INITIALIZE_ARGS>(*mutexes.arguments(CKF_OS_LOCKING_OK));
    ASSERT_EQ(initialize(args.get()), CKR_OK);
    *args = {};

    // Each failure leaves the module initialized, so the next call tries the load again: first the
    // mutex fails, then no library is configured, then all is well. One living mutex at the end
    // shows that the failed tries left none behind.
    mutexes.fail(Callback::Create, CKR_HOST_MEMORY);
    EXPECT_EQ(use(), CKR_HOST_MEMORY);
    mutexes.mend();
    set("RouterLibs", "");
    EXPECT_EQ(use(), CKR_GENERAL_ERROR);
    addLibrary(token.path());
    EXPECT_EQ(use(), CKR_OK);
    EXPECT_EQ(mutexes.alive(), 1);
}

TEST_F(LifeCycle, ALibraryThatIsAlreadyInitializedFailsOnlyTheApplicationsOwnCall)
{
    token.fail("C_Initialize", CKR_CRYPTOKI_ALREADY_INITIALIZED);
    for (const bool lazily : {true, false}) {
        // The token acts as a library that something else in the process has already initialized.
        token.edit([](TokenState& state) { state.initialized = true; });
        ASSERT_EQ(initialize(), CKR_OK);
        // A lazy load hides the library's answer and succeeds. The application's second
        // C_Initialize passes it on, although the library is loaded and usable in both rounds.
        EXPECT_EQ(lazily ? use() : initialize(),
                  lazily ? CKR_OK : CKR_CRYPTOKI_ALREADY_INITIALIZED);

        // That load was not counted, so this is the only initialisation to count down.
        EXPECT_EQ(initialize(), CKR_CRYPTOKI_ALREADY_INITIALIZED);
        EXPECT_EQ(finalize(), CKR_OK);
        EXPECT_FALSE(token.isLoaded());
    }
}

TEST_F(LifeCycle, ThreadsThatRaceForTheLoadAllSucceedAndCountOnce)
{
    ASSERT_EQ(initialize(), CKR_OK);
    // The semaphore is taken before the threads start and given back once all three wait for it.
    // Otherwise one thread could finish the load before the others arrive, and there would be no
    // race.
    kTrackerSemaphore.take();
    std::array<std::future<CK_RV>, 3> calls;
    for (auto& call : calls) {
        call = std::async(std::launch::async, [&] { return use(); });
    }
    EXPECT_TRUE(kTrackerSemaphore.awaitWaiters(calls.size()));
    kTrackerSemaphore.give();
    for (auto& call : calls) {
        EXPECT_EQ(call.get(), CKR_OK);
    }
    EXPECT_THAT(token.calls("C_Initialize"), SizeIs(1));
    // One C_Finalize is enough, because the racing calls have added nothing to the count.
    EXPECT_EQ(finalize(), CKR_OK);
    EXPECT_FALSE(token.isLoaded());
}

TEST_F(LifeCycle, FinalizeReachesEveryLibraryAndAnswersTheLastFailure)
{
    ScriptedToken& second = addToken();
    ScriptedToken& third = addToken();
    third.fail("C_Finalize", CKR_OK);
    const auto expectFinalization = [&](CK_RV answer) {
        int reserved = 0;
        start();
        EXPECT_EQ(p11()->C_Finalize(&reserved), answer);
        // The application's reserved pointer is passed on as it is, and it reaches the third
        // library even though the two before it fail.
        EXPECT_TRUE(third.lastCall("C_Finalize").hasArguments(&reserved));
        EXPECT_FALSE(token.isLoaded() || second.isLoaded() || third.isLoaded());
    };
    token.throwAt("C_Finalize");
    second.fail("C_Finalize", CKR_DEVICE_ERROR);
    // The third library's success does not cover the second one's CKR_DEVICE_ERROR: the last
    // failure counts, not the last answer.
    expectFinalization(CKR_DEVICE_ERROR);
    second.leaveOut("C_Finalize");
    expectFinalization(CKR_GENERAL_ERROR);
}

TEST_F(LifeCycle, FinalizeDestroysTheApplicationsMutexOrFinalizesNothing)
{
    ASSERT_EQ(initialize(mutexes.arguments()), CKR_OK);
    EXPECT_EQ(mutexes.alive(), 1);
    EXPECT_EQ(finalize(), CKR_OK);
    EXPECT_EQ(mutexes.alive(), 0) << "nothing was loaded";

    start(mutexes.arguments());
    // The mutex is destroyed before any library is finalized. When that fails, the token sees no
    // call and the application can simply repeat C_Finalize.
    mutexes.fail(Callback::Destroy, CKR_MUTEX_BAD);
    EXPECT_EQ(finalize(), CKR_MUTEX_BAD);
    EXPECT_THAT(token.calls(), IsEmpty());
    mutexes.mend();
    EXPECT_EQ(finalize(), CKR_OK);
    EXPECT_EQ(mutexes.alive(), 0);
    EXPECT_FALSE(token.isLoaded());
}

TEST_F(LifeCycle, AFinalizeThatGetsNoSemaphoreGivesTheMultiThreadLockBack)
{
    set("MultiThreading", 1);
    start(mutexes.arguments());
    kTrackerSemaphore.remove();
    EXPECT_EQ(finalize(), CKR_HOST_MEMORY);
    // One Lock call shows that the lock was taken before the semaphore turned out to be missing.
    // Were it still held, the next call that needs it would block.
    EXPECT_EQ(mutexes.calls(Callback::Lock), 1);
    EXPECT_EQ(mutexes.held(), 0);
}

TEST_F(LifeCycle, InMultiThreadingModeTheLibrariesOutlastFinalize)
{
    set("MultiThreading", 1);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    for (int round = 0; round < 3; ++round) {
        start(&args);
        openSession();
        EXPECT_EQ(finalize(), CKR_OK);
        EXPECT_EQ(use(), CKR_CRYPTOKI_NOT_INITIALIZED);
        // The module counts as finalized while its library stays initialized, so the next round
        // has to start on a library that is already running.
        EXPECT_TRUE(token.state().initialized);
    }
    EXPECT_EQ(p11().C_RemovePkcsLib(nullptr), CKR_OK);
    unload();
    // Neither removing all libraries nor unloading the module takes the library out of memory in
    // this mode.
    EXPECT_TRUE(token.isLoaded());
}

TEST_F(LifeCycle, GetInfoDescribesTheModule)
{
    ASSERT_EQ(initialize(), CKR_OK);
    EXPECT_EQ(p11()->C_GetInfo(nullptr), CKR_OK);

    CK_INFO info{};
    // A value set beforehand shows that the module writes the flags rather than leaving them
    // alone.
    info.flags = 1;
    ASSERT_EQ(p11()->C_GetInfo(&info), CKR_OK);
    EXPECT_THAT(info.cryptokiVersion, testing::FieldsAre(2, 20));
    EXPECT_THAT(info.libraryVersion, testing::FieldsAre(6, 3));
    EXPECT_EQ(info.flags, 0U);
    // PKCS#11 text fields have a fixed length, are padded with blanks and have no terminator, so
    // the blanks belong to the expected value.
    EXPECT_THAT(info.manufacturerID,
                testing::ElementsAreArray(bytesOf("Velmora                         ")));
    EXPECT_THAT(info.libraryDescription,
                testing::ElementsAreArray(bytesOf("PKCS#11 Cryptoki Multiplexer    ")));
}

} // namespace
} // namespace torvik::test
