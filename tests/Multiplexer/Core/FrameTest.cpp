/*
 * Tests what surrounds a call on its way through the module: the checks before the library is
 * reached, the semaphores that serialise threads and processes, the refusal of calls made from
 * inside a library, and the timing. The Frame fixture starts the module with one scripted token
 * and an open session, then forgets what that recorded. Tests hold a call at a known point with a
 * gate or a taken semaphore, wait until the other side has arrived, and only then go on. The last
 * tests drive exported C++ classes through their mangled names.
 */
#include "support/ModuleTest.h"

#include <future>

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

class Frame : public ModuleTest {
protected:
    void SetUp() override
    {
        trace.enable();
        start();
        session = openSession();
        // Loading and opening the session have left calls and records behind, and tests that
        // expect none would fail on them.
        forget();
    }

    // Seeding needs nothing but a session, which makes it the plainest call to send through the
    // frame.
    CK_RV seed(CK_SESSION_HANDLE handle)
    {
        CK_BYTE byte = 0;
        return p11()->C_SeedRandom(handle, &byte, 1);
    }

    std::future<CK_RV> seedInBackground()
    {
        return std::async(std::launch::async, [this] { return seed(session); });
    }

    std::vector<std::string> semaphoreTexts() const
    {
        std::vector<std::string> texts;
        for (const LogRecord& record : trace.all()) {
            if (record.kind == LogRecord::Kind::Semaphore) {
                texts.push_back(record.text);
            }
        }
        return texts;
    }

    // This initialiser runs while the fixture is being constructed, so the token is already there
    // when SetUp starts the module.
    ScriptedToken& token = addToken();
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

TEST_F(Frame, OnlyTheExactHandleOfALiveSessionReachesTheLibrary)
{
    // Several of these differ from the real handle only in higher bits, such as bit 8 or bit 32,
    // so a lookup that cut the handle short would wrongly accept them.
    for (const CK_SESSION_HANDLE handle :
         {0UL, ~0UL, session + 1, session | 0x100, session + 0x10000, session | 1UL << 32}) {
        EXPECT_EQ(seed(handle), CKR_SESSION_HANDLE_INVALID) << handle;
    }
    EXPECT_THAT(token.calls(), IsEmpty());

    // Once the library has called the session invalid, the module answers the second call itself,
    // which is why the library sees just one.
    token.fail({"C_SeedRandom", 1}, CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(seed(session), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(seed(session), CKR_SESSION_HANDLE_INVALID);
    EXPECT_THAT(token.calls(), SizeIs(1));
}

TEST_F(Frame, TheSessionIsCheckedFirstThenTheExportThenTheObject)
{
    // The fixture has already loaded the library, so it must be unloaded and loaded again for the
    // missing export to take effect. That ends the old session too.
    ASSERT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
    token.leaveOut("C_GetObjectSize");
    start();
    session = openSession();

    CK_ULONG size = 0;
    // Each call gets one step further than the one before. The first has a bad session, a missing
    // export and a bad object, the second a good session, and the third an export that exists,
    // which leaves only the object to refuse.
    EXPECT_EQ(p11()->C_GetObjectSize(session + 1, 256, &size), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11()->C_GetObjectSize(session, 256, &size), CKR_GENERAL_ERROR);
    EXPECT_EQ(p11()->C_DigestKey(session, 256), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(Frame, CallsOfAllProcessesRunOneAtATime)
{
    const Gate& gate = token.block("C_SeedRandom");
    // The child process stops inside the library and so keeps the semaphores that its call has
    // taken.
    ChildProcess other([&] { return static_cast<int>(seed(session)); });
    ASSERT_TRUE(gate.reached());

    // The rules semaphore comes first, and is held while the tracker semaphore is awaited.
    auto search = std::async(std::launch::async,
                             [&] { return p11()->C_FindObjectsInit(session, nullptr, 0); });
    EXPECT_TRUE(kTrackerSemaphore.awaitWaiters());
    EXPECT_EQ(kRulesSemaphore.value(), 0);
    EXPECT_THAT(token.calls(), IsEmpty());

    // The killed child never returns from its call, yet the search completes, so what it held must
    // be freed when it dies.
    other.kill();
    EXPECT_EQ(search.get(), CKR_OK);
}

TEST_F(Frame, WithoutItsSemaphoreACallFailsAndGivesBackWhatItTook)
{
    // The rules semaphore is taken before the tracker semaphore, so a call that fails on the
    // second must give back the first. A value of 1 shows that it did.
    kTrackerSemaphore.remove();
    EXPECT_EQ(p11()->C_DestroyObject(session, 1), CKR_HOST_MEMORY);
    EXPECT_EQ(kRulesSemaphore.value(), 1);
    EXPECT_THAT(token.calls(), IsEmpty());
    EXPECT_THAT(trace.records(), IsEmpty());
    EXPECT_THAT(trace.results(), IsEmpty());
    EXPECT_THAT(semaphoreTexts(),
                testing::Contains(testing::EndsWith(
                    "(C_DestroyObject@):\n  Semaphore (semaphore_pkcs_tracker) WAIT_TIMEOUT")));
}

TEST_F(Frame, ACallThatWaitedThroughAFinalizeFindsNothingLoaded)
{
    const Gate& gate = token.block("C_Finalize");
    auto finalize = std::async(std::launch::async, [&] { return p11()->C_Finalize(nullptr); });
    EXPECT_TRUE(gate.reached());
    CK_TOKEN_INFO info;
    auto call = std::async(std::launch::async, [&] { return p11()->C_GetTokenInfo(1, &info); });
    // The second call must already be waiting when the gate opens. It then gets its turn after the
    // unloading and has to notice that nothing is loaded any more.
    EXPECT_TRUE(kTrackerSemaphore.awaitWaiters());
    gate.open();

    EXPECT_EQ(finalize.get(), CKR_OK);
    EXPECT_EQ(call.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_THAT(token.callNames(), ElementsAre("C_Finalize"));
}

TEST_F(Frame, NoCallBeginsWhileLibrariesAreBeingUnloaded)
{
    // The report of the unloading waits for the log's semaphore, and so does the refusal.
    kLogFileSemaphore.take();
    auto removal = std::async(std::launch::async, [&] { return p11().C_RemovePkcsLib(nullptr); });
    // Waiting for one waiter and then for two fixes the order: the removal is under way before the
    // call begins.
    EXPECT_TRUE(kLogFileSemaphore.awaitWaiters(1));
    auto call = seedInBackground();
    EXPECT_TRUE(kLogFileSemaphore.awaitWaiters(2));
    kLogFileSemaphore.give();

    EXPECT_EQ(call.get(), CKR_HOST_MEMORY);
    EXPECT_EQ(removal.get(), CKR_OK);
    EXPECT_THAT(semaphoreTexts(), ElementsAre("#### Access is locked !!!! #####"));
    // With the removal over, the lock is gone and the error changes, since the library itself is
    // no longer there.
    EXPECT_EQ(seed(session), CKR_GENERAL_ERROR);
}

TEST_F(Frame, ALibraryThatCallsBackIsRefusedRatherThanLeftWaiting)
{
    std::vector<CK_RV> answers;
    // The outer call holds the semaphores, so a nested call that waited for them would never
    // return.
    token.on("C_SeedRandom", [&](const Call&) {
        CK_SLOT_ID slot = 0;
        answers = {seed(session), p11()->C_Initialize(nullptr), p11()->C_Finalize(nullptr),
                   p11()->C_WaitForSlotEvent(0, &slot, nullptr)};
        return CKR_OK;
    });
    EXPECT_EQ(seed(session), CKR_OK);
    EXPECT_THAT(answers, testing::AllOf(SizeIs(4), testing::Each(CKR_FUNCTION_FAILED)));
    // The refused Initialize and Finalize have changed nothing, and the slot is still there.
    EXPECT_THAT(slots(), SizeIs(1));
}

TEST_F(Frame, CancellationWaitsUntilTheCallIsOver)
{
    const Gate& gate = token.block("C_SeedRandom");
    // The start value would survive if the thread were cancelled before the assignment, so CKR_OK
    // at the end shows that the call ran to completion.
    CK_RV rv = CKR_CANCEL;
    std::thread caller([&] { rv = seed(session); });
    EXPECT_TRUE(gate.reached());
    pthread_cancel(caller.native_handle());
    gate.open();
    caller.join();
    EXPECT_EQ(rv, CKR_OK);
}

class Timers : public ModuleTest {};

TEST_F(Timers, CommandTimeAddsUpWithTheTraceOff)
{
    // Matches the memory layout of the exported variable: 64 bits of seconds, then 32 bits of
    // microseconds.
    struct TimeValue {
        std::int64_t seconds;
        std::int32_t microseconds;
    };
    const auto total = [&] {
        const TimeValue time = *p11().symbol<TimeValue>("tTC");
        return std::chrono::seconds(time.seconds) + std::chrono::microseconds(time.microseconds);
    };
    constexpr std::chrono::milliseconds kDuration{20};
    addToken().on("C_GetSlotList", [&](const Call&) {
        std::this_thread::sleep_for(kDuration);
        return std::nullopt;
    });
    start();
    // Read after the start, so that time spent on loading does not count towards the two calls,
    // which sleep at least 20 ms each.
    const auto before = total();
    slots();
    slots();
    EXPECT_GE(total() - before, 2 * kDuration);
    EXPECT_FALSE(*p11().symbol<bool>("g_bIsStart"));
}

/// An object of an exported class, reached as a program built against the module reaches it.
class ExportedObject {
public:
    // Builds the start of a mangled member name from the length and the class name: CTokenLocker
    // has 12 letters, which gives _ZN12CTokenLocker.
    ExportedObject(const Module& module, const std::string& name)
        : m_module(module), m_prefix("_ZN" + std::to_string(name.size()) + name)
    {
    }

    // Calls a member as a plain function with the object's address as its first argument. Nothing
    // checks the types, so the result and arguments must match the mangled signature. Constructors
    // (C1) and destructors (D1) are called this way too, and the test must pair them itself.
    template <class Result = void, class... Arguments>
    Result call(const std::string& mangledMember, Arguments... arguments)
    {
        return m_module.symbol<Result(void*, Arguments...)>(m_prefix + mangledMember)(m_storage,
                                                                                      arguments...);
    }

private:
    const Module& m_module;
    std::string m_prefix;
    // Raw memory in which the exported class builds its object, so it must be at least as large
    // and as strictly aligned as that class needs.
    alignas(std::max_align_t) char m_storage[512]{};
};

using Lockers = Frame;

TEST_F(Lockers, ASemaphoreLockerGivesBackEachHoldOnce)
{
    const Semaphore own{"the application's own"};
    Sandbox::claimSemaphore(own.name);
    const int id = p11().symbol<int(const char*)>("SYS_SemaphoreInit")(own.name.data());
    ExportedObject locker(p11(), "CSemaphoreLocker");

    locker.call("C1EiPKc", id, "maker");
    EXPECT_EQ(own.value(), 0);
    // The hold is given back early here, so the destructor must not give it back again: the value
    // ends at 1, not 2.
    EXPECT_EQ(locker.call<int>("13killSemaphoreEPKc", "early"), 0);
    locker.call("D1Ev");
    EXPECT_EQ(own.value(), 1);
    EXPECT_THAT(
        semaphoreTexts(),
        ElementsAre("\n(wait#0(maker@):\n  Waiting for Semaphore (semaphore_ukn) to be ready....",
                    "\n(wait#0(maker@):\n  Wait semaphore (semaphore_ukn) OK.",
                    "(release#0\n(early@):\n  Releasing semaphore (semaphore_ukn) ...",
                    "(release#0\n(early@):\n  Release semaphore (semaphore_ukn) end:(OK)"));

    // A missing name and one of 1000 percent signs must both be harmless to the log text.
    // Releasing and locking again leaves one hold, which the destructor returns.
    for (const std::string& name : {std::string(), std::string(1000, '%')}) {
        locker.call("C1EiPKc", id, name.empty() ? nullptr : name.c_str());
        EXPECT_EQ(locker.call<int>("13killSemaphoreEPKc", ""), 0);
        EXPECT_EQ(locker.call<int>("13lockSemaphoreEPKc", ""), 0);
        EXPECT_EQ(own.value(), 0);
        locker.call("D1Ev");
        EXPECT_EQ(own.value(), 1);
    }

    // A locker made without a semaphore has nothing to lock and answers -1.
    locker.call("C1Ev");
    EXPECT_EQ(locker.call<int>("13lockSemaphoreEPKc", ""), -1);
    locker.call("D1Ev");
}

TEST_F(Lockers, ATokenLockerLocksLibraryAndTokenUnderTheSlotEventSemaphore)
{
    // Loads the token's library directly, so the locker gets that library's own function list and
    // not the module's.
    const Module library(RTLD_LOCAL, token.path());
    CK_FUNCTION_LIST* list = library.operator->();
    forget();
    token.on(kAnyCall, [](const Call&) {
        EXPECT_EQ(kSlotEventSemaphore.value(), 0);
        return CKR_OK;
    });

    ExportedObject locker(p11(), "CTokenLocker");
    locker.call("C1EP16CK_FUNCTION_LISTm", list, kRealSlot);
    EXPECT_THAT(token.calls(), SizeIs(2));
    locker.call("D1Ev");

    const auto isCall = [](const char* name, const std::vector<CK_ULONG>& arguments) {
        return testing::FieldsAre(name, arguments, testing::_);
    };
    // The constructor makes the first two calls and the destructor the last two, in mirrored
    // order: library, token, token, library.
    EXPECT_THAT(token.calls(), ElementsAre(isCall("C_NRV_LockUnlock", {0x16, 0}),
                                           isCall("C_NRV_SetSpecificParam", {kRealSlot, 20, 0, 0}),
                                           isCall("C_NRV_SetSpecificParam", {kRealSlot, 21, 0, 0}),
                                           isCall("C_NRV_LockUnlock", {0x17, 0})));
}

TEST_F(Lockers, ACriticalSectionIsRecursiveAndBelongsToOneThread)
{
    ExportedObject section(p11(), "CCriticalSection");
    const auto leave = [&] { return section.call<int>("5LeaveEv"); };
    section.call("C1Ev");
    EXPECT_EQ(section.call<int>("10InitializeEv"), 0);
    EXPECT_EQ(section.call<int>("5EnterEv"), 0);
    EXPECT_EQ(section.call<int>("5EnterEv"), 0);
    // Two entries need two leaves. After this first one the section is still held, so the other
    // thread cannot get in yet.
    EXPECT_EQ(leave(), 0);

    // The other thread leaves by itself, since the section belongs to whoever entered it. The sum
    // is 0 when both calls succeed.
    auto other = std::async(std::launch::async, [&] {
        const int entered = section.call<int>("5EnterEv");
        return entered + leave();
    });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(leave(), 0);
    EXPECT_EQ(other.get(), 0);

    EXPECT_EQ(section.call<int>("6DeleteEv"), 0);
    // After the deletion, entering fails with -1 instead of blocking.
    EXPECT_EQ(section.call<int>("5EnterEv"), -1);
    section.call("D1Ev");
}

} // namespace
} // namespace torvik::test
