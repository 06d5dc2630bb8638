#include "Multiplexer/Operations/EntryPoints.h"

#include <future>

namespace torvik::test {
namespace {

using Callback = AppMutexes::Callback;

/// MultiThreading mode, and a token that accepts every operation call unless told otherwise.
class LockTest : public ModuleTest {
protected:
    void begin(bool withCallbacks)
    {
        m_withCallbacks = withCallbacks;
        set("MultiThreading", 1);
        for (const EntryPoint& point : entryPoints()) {
            token.fail(point.name, CKR_OK);
        }
        start(withCallbacks ? mutexes.arguments(CKF_OS_LOCKING_OK) : &m_osLocking);
        session = openSession();
    }

    bool held() const
    {
        const int holds = m_withCallbacks ? mutexes.held() : 1 - kMultiThreadSemaphore.value();
        EXPECT_THAT(holds, testing::AnyOf(0, 1));
        return holds == 1;
    }

    bool awaitWaiters(int count = 1) const
    {
        return m_withCallbacks ? eventually([&] { return mutexes.waiters() == count; })
                               : kMultiThreadSemaphore.awaitWaiters(count);
    }

    SampleCall sample(const std::string& name, CK_SESSION_HANDLE on, CK_OBJECT_HANDLE key = 1)
    {
        return {entryPoint(name), {on, 0}, {{key, 0}, {key, 0}}};
    }

    CK_RV call(const std::string& name, CK_SESSION_HANDLE on)
    {
        return sample(name, on).run(p11());
    }
    CK_RV call(const std::string& name) { return call(name, session); }

    /// The call, with the token's answer to it.
    CK_RV call(const std::string& name, const Hook& answer)
    {
        token.on({name, 1}, answer);
        return call(name);
    }

    std::future<CK_RV> callOnThread(const std::string& name, CK_SESSION_HANDLE on)
    {
        return std::async(std::launch::async, [this, name, on] { return call(name, on); });
    }

    static Hook answering(CK_RV rv)
    {
        return [rv](const Call&) { return rv; };
    }

    /// Replaces the session by one on which just these calls have been made.
    void restart(const std::vector<std::string>& starters = {})
    {
        p11()->C_CloseSession(session);
        ASSERT_FALSE(held());
        session = openSession();
        for (const std::string& starter : starters) {
            ASSERT_EQ(call(starter), CKR_OK);
            ASSERT_TRUE(held());
        }
    }

    ScriptedToken& token = addToken();
    CK_SESSION_HANDLE session{};

private:
    bool m_withCallbacks = false;
    CK_C_INITIALIZE_ARGS m_osLocking{nullptr, nullptr,           nullptr,
                                     nullptr, CKF_OS_LOCKING_OK, nullptr};
};

class EitherLock : public LockTest, public testing::WithParamInterface<bool> {
    void SetUp() override { begin(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(, EitherLock, testing::Bool(), [](const auto& run) {
    return run.param ? "ApplicationMutex" : "Semaphore";
});

TEST_P(EitherLock, SuccessLeavesItAsTheRoleOfTheCallSays)
{
    for (const EntryPoint& point : entryPoints()) {
        SCOPED_TRACE(point.name);
        restart(point.starters);
        const auto checkInside = [&](const Call&) {
            EXPECT_EQ(held(), point.role != Role::None);
            return CKR_OK;
        };
        EXPECT_EQ(call(point.name, checkInside), CKR_OK);
        EXPECT_EQ(held(), point.role == Role::Opens || point.role == Role::Continues);
    }
}

TEST_P(EitherLock, EveryKindOfFailureFreesIt)
{
    const Hook throwing = [](const Call&) -> CK_RV { throw 1; };
    for (const EntryPoint& point : entryPoints()) {
        SCOPED_TRACE(point.name);
        for (const Hook& failure :
             {answering(CKR_DEVICE_ERROR), answering(CKR_SESSION_HANDLE_INVALID), throwing}) {
            restart(point.starters);
            EXPECT_NE(call(point.name, failure), CKR_OK);
            EXPECT_FALSE(held());
        }
        if (point.has(Parameter::Key)) {
            restart(point.starters);
            EXPECT_EQ(sample(point.name, session, 256).run(p11()), CKR_OBJECT_HANDLE_INVALID);
            EXPECT_FALSE(held());
        }
        restart();
        EXPECT_EQ(call(point.name, CK_INVALID_HANDLE), CKR_SESSION_HANDLE_INVALID);
        EXPECT_FALSE(held());
    }
}

TEST_P(EitherLock, AClosingCallKeepsItWhileTheCallerLooksForTheLength)
{
    for (const EntryPoint& point : entryPoints()) {
        if (point.starters.empty() ||
            !(point.has(Parameter::Out) || point.has(Parameter::SecretOut))) {
            continue;
        }
        SCOPED_TRACE(point.name);
        restart(point.starters);
        EXPECT_EQ(sample(point.name, session).askingForLength().run(p11()), CKR_OK);
        EXPECT_TRUE(held());
        EXPECT_EQ(call(point.name, answering(CKR_BUFFER_TOO_SMALL)), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(held(), point.role == Role::Closes);

        token.fail({point.name, 1}, CKR_DEVICE_ERROR);
        sample(point.name, session).askingForLength().run(p11());
        EXPECT_FALSE(held());
    }
}

TEST_P(EitherLock, NoCallEndsAnOperationThatIsNotItsOwn)
{
    const CK_SESSION_HANDLE elsewhere = openSession();
    for (const EntryPoint& starter : entryPoints()) {
        if (starter.role != Role::Opens) {
            continue;
        }
        restart({starter.name});
        for (const EntryPoint& point : entryPoints()) {
            const bool isOwn = std::ranges::count(point.starters, starter.name) != 0;
            token.fail({point.name, 1}, CKR_DEVICE_ERROR);
            EXPECT_EQ(call(point.name, isOwn ? elsewhere : session), CKR_DEVICE_ERROR);
            ASSERT_TRUE(held()) << point.name << " after " << starter.name;
        }
    }
}

TEST_P(EitherLock, ItIsHeldUntilTheLastOfSeveralOperationsEnds)
{
    const CK_SESSION_HANDLE second = openSession();
    ASSERT_EQ(call("C_SignInit"), CKR_OK);
    ASSERT_EQ(call("C_SignInit"), CKR_OK);
    ASSERT_EQ(call("C_DigestInit", second), CKR_OK);
    ASSERT_EQ(callOnThread("C_EncryptInit", session).get(), CKR_OK);
    ASSERT_EQ(call("C_GenerateKeyPair"), CKR_OK);
    findObjects(second);

    EXPECT_EQ(call("C_Sign"), CKR_OK);
    EXPECT_EQ(call("C_Digest", second), CKR_OK);
    EXPECT_TRUE(held());
    EXPECT_EQ(callOnThread("C_Encrypt", session).get(), CKR_OK);
    EXPECT_FALSE(held());
    EXPECT_EQ(call("C_Encrypt"), CKR_OK);
    EXPECT_FALSE(held());
}

TEST_P(EitherLock, ASearchHoldsItUntilItEndsOrFails)
{
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    const std::map<std::string, std::function<CK_RV()>> steps{
        {"C_FindObjectsInit", [&] { return p11()->C_FindObjectsInit(session, nullptr, 0); }},
        {"C_FindObjects", [&] { return p11()->C_FindObjects(session, &found, 1, &count); }},
        {"C_FindObjectsFinal", [&] { return p11()->C_FindObjectsFinal(session); }},
    };
    const auto& open = steps.at("C_FindObjectsInit");
    EXPECT_EQ(open(), CKR_OK);
    EXPECT_EQ(open(), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(steps.at("C_FindObjects")(), CKR_OK);
    EXPECT_TRUE(held());
    EXPECT_EQ(steps.at("C_FindObjectsFinal")(), CKR_OK);
    EXPECT_FALSE(held());

    for (const auto& [name, step] : steps) {
        restart();
        ASSERT_EQ(&step == &open ? CKR_OK : open(), CKR_OK);
        token.fail({name, 1}, CKR_DEVICE_ERROR);
        EXPECT_EQ(step(), CKR_DEVICE_ERROR);
        EXPECT_FALSE(held()) << name;
    }
}

TEST_P(EitherLock, AnOperationEndsWithItsSession)
{
    const std::function<CK_RV()> endings[] = {
        [&] { return p11()->C_CloseSession(session); },
        [&] { return p11()->C_CloseAllSessions(1); },
        [&] { return call("C_SeedRandom", answering(CKR_SESSION_HANDLE_INVALID)); },
        [&] { return p11().C_RemovePkcsLib(nullptr); },
        [&] { return std::async(std::launch::async, p11()->C_Finalize, nullptr).get(); },
    };
    for (const auto& end : endings) {
        restart({"C_SignInit", "C_EncryptInit"});
        end();
        EXPECT_FALSE(held()) << "ending " << &end - endings;
    }
}

TEST_P(EitherLock, AnotherThreadWaitsToOpenButNotForCallsWithoutARole)
{
    const CK_SESSION_HANDLE second = openSession();
    ASSERT_EQ(call("C_SignInit"), CKR_OK);
    auto generating = callOnThread("C_GenerateKeyPair", second);
    ASSERT_TRUE(awaitWaiters());
    EXPECT_EQ(callOnThread("C_GenerateKey", second).get(), CKR_OK);
    EXPECT_THAT(token.calls("C_GenerateKeyPair"), testing::IsEmpty());
    EXPECT_EQ(call("C_Sign"), CKR_OK);
    EXPECT_EQ(generating.get(), CKR_OK);
    EXPECT_FALSE(held());
}

TEST_P(EitherLock, TheOperationsAndSearchesOfThreadsNeverInterleave)
{
    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kRounds = 50;
    std::vector<CK_SESSION_HANDLE> sessions(kThreads);
    std::ranges::generate(sessions, [&] { return openSession(); });
    findObjects(session);
    forget();

    std::list<std::future<void>> threads;
    for (const CK_SESSION_HANDLE own : sessions) {
        threads.push_back(std::async(std::launch::async, [this, own] {
            for (std::size_t round = 0; round < kRounds; ++round) {
                for (const char* name : {"C_SignInit", "C_SignUpdate", "C_SignFinal"}) {
                    requireOk(call(name, own), name);
                }
                findObjects(own);
            }
        }));
    }
    std::ranges::for_each(threads, &std::future<void>::get);

    // A signature and a search are three calls each.
    const std::vector<Call> calls = token.calls();
    ASSERT_EQ(calls.size(), kThreads * kRounds * 6);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        ASSERT_EQ(calls[i].argument(0), calls[i - i % 3].argument(0)) << "call " << i;
    }
    EXPECT_FALSE(held());
}

TEST_P(EitherLock, FinalizeSendsWaitingThreadsAwayAndANewLockWorks)
{
    const CK_SESSION_HANDLE second = openSession();
    ASSERT_EQ(call("C_SignInit"), CKR_OK);
    std::array waiting{callOnThread("C_DigestInit", second), callOnThread("C_SignInit", second)};
    ASSERT_TRUE(awaitWaiters(2));

    EXPECT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
    for (auto& waiter : waiting) {
        EXPECT_EQ(waiter.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
    EXPECT_FALSE(held());
    EXPECT_EQ(mutexes.alive(), 0);

    begin(!GetParam());
    restart({"C_SignInit"});
}

TEST_F(LockTest, TheSemaphoreBindsOtherProcessesUntilItsHolderDies)
{
    begin(false);
    const Event opened;
    ChildProcess holder([&] {
        requireOk(call("C_SignInit"), "C_SignInit");
        opened.raise();
        return pause();
    });
    ASSERT_TRUE(opened.wait());
    EXPECT_EQ(call("C_Sign"), CKR_OK);
    EXPECT_TRUE(held()) << "given back for another process";

    auto waiting = callOnThread("C_SignInit", session);
    EXPECT_TRUE(awaitWaiters());
    holder.kill();
    EXPECT_EQ(waiting.get(), CKR_OK);
    EXPECT_TRUE(held());
}

TEST_F(LockTest, AFailedSemaphoreWaitEndsAnOperationButNotASearch)
{
    begin(false);
    const CK_SESSION_HANDLE searching = openSession();
    ASSERT_EQ(call("C_SignInit"), CKR_OK);
    ASSERT_EQ(call("C_DigestInit"), CKR_OK);
    ASSERT_EQ(p11()->C_FindObjectsInit(searching, nullptr, 0), CKR_OK);
    kRulesSemaphore.remove();
    EXPECT_EQ(p11()->C_FindObjectsFinal(searching), CKR_HOST_MEMORY);
    EXPECT_EQ(call("C_Sign"), CKR_OK);
    EXPECT_EQ(call("C_Digest"), CKR_OK);
    EXPECT_TRUE(held());
    EXPECT_EQ(p11()->C_CloseSession(searching), CKR_OK);

    restart({"C_SignInit", "C_DigestInit"});
    kTrackerSemaphore.remove();
    for (const char* name : {"C_VerifyInit", "C_SignUpdate", "C_Digest"}) {
        EXPECT_TRUE(held()) << name;
        EXPECT_EQ(call(name), CKR_HOST_MEMORY) << name;
    }
    EXPECT_FALSE(held());
}

TEST_F(LockTest, AMutexThatWillNotLockStopsTheCall)
{
    begin(true);
    mutexes.fail(Callback::Lock, CKR_MUTEX_BAD);
    EXPECT_EQ(call("C_SignInit"), CKR_MUTEX_BAD);
    EXPECT_THAT(token.calls("C_SignInit"), testing::IsEmpty());
    EXPECT_EQ(mutexes.calls(Callback::Unlock), 0);
}

TEST_F(LockTest, AMutexThatWillNotUnlockFailsTheCallAndHangsNobody)
{
    begin(true);
    const CK_SESSION_HANDLE second = openSession();
    mutexes.fail(Callback::Unlock, CKR_MUTEX_BAD);
    ASSERT_EQ(call("C_DigestInit"), CKR_OK);
    EXPECT_EQ(call("C_Digest"), CKR_GENERAL_ERROR);
    EXPECT_EQ(call("C_Digest"), CKR_OK) << "no operation, so nothing to give back";
    EXPECT_EQ(sample("C_SignInit", session, 256).run(p11()), CKR_OBJECT_HANDLE_INVALID);

    ASSERT_EQ(call("C_SignInit"), CKR_OK);
    auto waiting = callOnThread("C_SignInit", second);
    ASSERT_TRUE(awaitWaiters());
    EXPECT_EQ(p11()->C_Finalize(nullptr), CKR_GENERAL_ERROR);

    mutexes.mend();
    EXPECT_EQ(p11()->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(waiting.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(mutexes.alive(), 0);
}

TEST_F(LockTest, ItIsNotUsedOutsideMultiThreadingMode)
{
    start(mutexes.arguments());
    token.fail("C_SignInit", CKR_OK);
    EXPECT_EQ(call("C_SignInit", openSession()), CKR_OK);
    EXPECT_EQ(mutexes.calls(Callback::Lock), 0);
    EXPECT_EQ(kMultiThreadSemaphore.value(), -1);
}

} // namespace
} // namespace torvik::test
