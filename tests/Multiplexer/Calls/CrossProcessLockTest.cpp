#include "support/ModuleTest.h"

#include <future>

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr const char* kLock = "C_NRV_LockUnlock";

/// What is held on the machine: "status" for the status byte, and the semaphores.
std::string holds()
{
    const std::pair<const char*, Semaphore> semaphores[] = {{" guard", kLockStatusSemaphore},
                                                            {" rules", kRulesSemaphore},
                                                            {" tracker", kTrackerSemaphore},
                                                            {" events", kSlotEventSemaphore}};
    std::string text = lockSegment().value().lockStatus != 0 ? " status" : "";
    for (const auto& [label, semaphore] : semaphores) {
        EXPECT_LE(semaphore.value(), 1) << semaphore.name;
        text += semaphore.value() == 0 ? label : "";
    }
    return text.erase(0, 1);
}

constexpr const char* kMainLock = "status rules tracker";

std::vector<CK_FLAGS> flagsSeenBy(const ScriptedToken& token)
{
    std::vector<CK_FLAGS> seen;
    for (const Call& call : token.calls(kLock)) {
        seen.push_back(call.argument(0));
        EXPECT_EQ(call.argument(1), 0U) << "the time-out is not passed on";
    }
    return seen;
}

/// Another process, which holds a lock from construction until it is told to unlock or is killed.
class Holder {
public:
    Holder(const Module& module, CK_FLAGS lock)
        : m_process([&] {
              requireOk(module.C_NRV_LockUnlock(lock, 0), "locking");
              m_locked.raise();
              return m_told.wait() && module.C_NRV_LockUnlock(lock + 1, 0) == CKR_OK ? 0 : 1;
          })
    {
        EXPECT_TRUE(m_locked.wait());
    }

    void unlock()
    {
        m_told.raise();
        EXPECT_EQ(m_process.wait(), 0);
    }

    void kill() { m_process.kill(); }

private:
    Event m_locked;
    Event m_told;
    ChildProcess m_process;
};

class CrossProcessLock : public ModuleTest {
protected:
    CK_RV ask(CK_FLAGS flags) { return p11().C_NRV_LockUnlock(flags, 250); }

    std::future<CK_RV> askOnThread(CK_FLAGS flags)
    {
        return std::async(std::launch::async, [this, flags] { return ask(flags); });
    }

    /// The byte that a wait for slot events reports while it has no event to wait for.
    int news(CK_FLAGS flags = 0)
    {
        CK_SLOT_ID slot = 0;
        CK_BYTE byte = 0xEE;
        EXPECT_EQ(p11()->C_WaitForSlotEvent(flags, &slot, &byte), CKR_NO_EVENT);
        return byte;
    }

    ScriptedToken& first = addToken();
    ScriptedToken& second = addToken();
};

TEST_F(CrossProcessLock, EachStepOfOneProcessHoldsExactlyWhatItShould)
{
    struct Step {
        CK_FLAGS flags;
        CK_RV rv;
        const char* held;
        bool passedOn;
    };
    const Step steps[] = {
        {NRV_PKCS_LOCK, CKR_OK, kMainLock, true},
        {NRV_PKCS_LOCK, CKR_MUTEX_NOT_LOCKED, kMainLock, false},
        {NRV_PKCS_LOCK_RULES, CKR_MUTEX_NOT_LOCKED, kMainLock, false},
        {0x14, CKR_FUNCTION_FAILED, kMainLock, false},
        {NRV_PKCS_UNLOCK, CKR_OK, "", true},
        {NRV_PKCS_UNLOCK, CKR_FUNCTION_FAILED, "", false},

        {NRV_PKCS_LOCK_RULES, CKR_OK, "rules", false},
        {NRV_PKCS_UNLOCK, CKR_FUNCTION_FAILED, "rules", false},
        {NRV_PKCS_UNLOCK_RULES, CKR_OK, "", false},
        {NRV_PKCS_UNLOCK_RULES, CKR_OK, "", false},

        {NRV_PKCS_SIMPLE_LOCK, CKR_OK, "rules tracker events", true},
        {NRV_PKCS_UNLOCK, CKR_FUNCTION_FAILED, "rules tracker events", false},
        {NRV_PKCS_SIMPLE_UNLOCK, CKR_OK, "", true},
        {NRV_PKCS_SIMPLE_UNLOCK, CKR_OK, "", true},

        // Unlocks that do not match their lock
        {NRV_PKCS_LOCK, CKR_OK, kMainLock, true},
        {NRV_PKCS_UNLOCK_RULES, CKR_OK, "status tracker", false},
        {NRV_PKCS_SIMPLE_UNLOCK, CKR_OK, "status", true},
        {NRV_PKCS_UNLOCK, CKR_OK, "", true},
    };
    EXPECT_EQ(ask(NRV_PKCS_LOCK), CKR_CRYPTOKI_NOT_INITIALIZED);
    start();
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "step " << &step - steps);
        forget();
        // The lock belongs to the process, not to a thread.
        EXPECT_EQ(askOnThread(step.flags).get(), step.rv);
        ASSERT_EQ(holds(), step.held);
        EXPECT_EQ(flagsSeenBy(second), std::vector<CK_FLAGS>(step.passedOn ? 1 : 0, step.flags));
    }
}

TEST_F(CrossProcessLock, ALockThatOneLibraryRefusesIsTakenBackFromTheOthers)
{
    ScriptedToken& third = addToken();
    start();
    second.fail({kLock, 1}, CKR_DEVICE_ERROR);
    EXPECT_EQ(ask(NRV_PKCS_LOCK), CKR_DEVICE_ERROR);
    EXPECT_EQ(holds(), "");
    EXPECT_THAT(flagsSeenBy(first), ElementsAre(NRV_PKCS_LOCK, NRV_PKCS_UNLOCK));
    EXPECT_THAT(flagsSeenBy(second), ElementsAre(NRV_PKCS_LOCK));
    EXPECT_THAT(flagsSeenBy(third), ElementsAre(NRV_PKCS_LOCK, NRV_PKCS_UNLOCK));

    second.fail(kLock, CKR_DEVICE_ERROR);
    EXPECT_EQ(ask(NRV_PKCS_SIMPLE_LOCK), CKR_OK);
    EXPECT_EQ(ask(NRV_PKCS_SIMPLE_UNLOCK), CKR_OK);
}

TEST_F(CrossProcessLock, ALockIsTakenBackAfterAnException)
{
    trace.enable();
    start();
    second.throwAt(kLock);
    for (const CK_FLAGS lock : {NRV_PKCS_LOCK, NRV_PKCS_SIMPLE_LOCK}) {
        forget();
        EXPECT_EQ(ask(lock), CKR_FUNCTION_FAILED);
        EXPECT_EQ(holds(), "");
        EXPECT_THAT(flagsSeenBy(first), ElementsAre(lock, lock + 1));
        EXPECT_EQ(trace.records(kLock).back().text, "### C_NRV_LockUnlock FAILED\n");
    }
}

TEST_F(CrossProcessLock, TheLastLibraryDecidesAnUnlockWhichThenLooksAtTheReadersAgain)
{
    start();
    ASSERT_EQ(ask(NRV_PKCS_LOCK), CKR_OK);
    second.fail({kLock, 1}, CKR_DEVICE_ERROR);
    second.throwAt({kLock, 2});
    for (const CK_RV rv : {CKR_DEVICE_ERROR, CKR_FUNCTION_FAILED}) {
        EXPECT_EQ(ask(NRV_PKCS_UNLOCK), rv);
        EXPECT_EQ(holds(), kMainLock);
    }

    first.fail(kLock, CKR_DEVICE_ERROR);
    second.plugReader(9, Reader("new reader"));
    ASSERT_EQ(ask(NRV_PKCS_UNLOCK), CKR_OK);
    CK_SLOT_INFO info{};
    EXPECT_EQ(p11()->C_GetSlotInfo(3, &info), CKR_OK);
}

TEST_F(CrossProcessLock, ALockWhoseWaitFailsGivesBackWhatItTook)
{
    start();
    const std::pair<Semaphore, std::vector<CK_FLAGS>> needs[] = {
        {kSlotEventSemaphore, {NRV_PKCS_SIMPLE_LOCK}},
        {kTrackerSemaphore, {NRV_PKCS_SIMPLE_LOCK, NRV_PKCS_LOCK, NRV_PKCS_UNLOCK}},
        {kRulesSemaphore, {NRV_PKCS_LOCK_RULES}},
    };
    for (const auto& [semaphore, requests] : needs) {
        semaphore.remove();
        for (const CK_FLAGS flags : requests) {
            EXPECT_EQ(ask(flags), CKR_GENERAL_ERROR) << flags << " without " << semaphore.name;
            EXPECT_EQ(holds(), "");
        }
    }
    EXPECT_THAT(first.calls(), IsEmpty());
}

TEST_F(CrossProcessLock, RecordsNameTheFlagAndEachLibrary)
{
    first.leaveOut(kLock);
    trace.enable();
    start();
    using Line = std::tuple<long, std::string, std::optional<CK_RV>>;
    const auto recordsOf = [&](CK_FLAGS flags) {
        forget();
        const CK_RV rv = ask(flags);
        EXPECT_THAT(trace.results(kLock), ElementsAre(rv));
        std::vector<Line> lines;
        for (const LogRecord& record : trace.records(kLock)) {
            lines.emplace_back(record.libid, record.text, record.rv);
        }
        return lines;
    };
    const auto entry = [](const std::string& flag, long library = -1) {
        return Line(library, "-->\n   Flag  = " + flag + ",\n   Timeout    = 250 ms\n", {});
    };
    const auto answer = [](CK_RV rv, long library = -1) {
        return Line(library, "<--\n   NO OUTPUT\n   ", rv);
    };
    const auto throughLibraries = [&](const std::string& flag) {
        return ElementsAre(entry(flag), entry(flag, 1),
                           Line(1,
                                "C_NRV_LockUnlock function not found in Library 1: Skipping it !",
                                CKR_FUNCTION_NOT_SUPPORTED),
                           entry(flag, 2), answer(CKR_OK, 2), answer(CKR_OK));
    };
    EXPECT_THAT(recordsOf(NRV_PKCS_LOCK), throughLibraries("NRV_PKCS_LOCK"));
    EXPECT_THAT(recordsOf(NRV_PKCS_LOCK), ElementsAre(answer(CKR_MUTEX_NOT_LOCKED)));
    EXPECT_THAT(recordsOf(NRV_PKCS_UNLOCK), throughLibraries("NRV_PKCS_UNLOCK"));
    EXPECT_THAT(recordsOf(NRV_PKCS_UNLOCK),
                ElementsAre(entry("NRV_PKCS_UNLOCK"), answer(CKR_FUNCTION_FAILED)));
    EXPECT_THAT(recordsOf(NRV_PKCS_LOCK_RULES),
                ElementsAre(entry("NRV_PKCS_LOCK_RULES"), answer(CKR_OK)));
    EXPECT_THAT(recordsOf(NRV_PKCS_UNLOCK_RULES),
                ElementsAre(entry("NRV_PKCS_UNLOCK_RULES"), answer(CKR_OK)));
    EXPECT_THAT(recordsOf(NRV_PKCS_SIMPLE_LOCK),
                ElementsAre(Line(-1, "-->\n   Flag  = NRV_PKCS_SIMPLE_LOCK\n", {})));
    EXPECT_THAT(recordsOf(NRV_PKCS_SIMPLE_UNLOCK),
                ElementsAre(Line(-1, "-->\n   Flag  = NRV_PKCS_SIMPLE_UNLOCK\n", {})));
    EXPECT_THAT(recordsOf(0x1F),
                ElementsAre(entry("Unknown Flag (0x0000001F)"), answer(CKR_FUNCTION_FAILED)));
}

TEST_F(CrossProcessLock, TheLockOfAnotherProcessHoldsUpCallsAndIsAnnouncedOnce)
{
    start();
    EXPECT_EQ(news(CKF_DONT_BLOCK), NRV_LOCK_UNCHANGED);
    Holder holder(p11(), NRV_PKCS_LOCK);
    forget();

    EXPECT_EQ(news(), NRV_LOCK_TAKEN);
    EXPECT_EQ(news(), NRV_LOCK_UNCHANGED);
    CK_BYTE byte = 0;
    EXPECT_EQ(p11()->C_WaitForSlotEvent(0, nullptr, &byte), CKR_NO_EVENT);
    EXPECT_EQ(ask(NRV_PKCS_LOCK), CKR_MUTEX_NOT_LOCKED);
    EXPECT_EQ(ask(NRV_PKCS_LOCK_RULES), CKR_MUTEX_NOT_LOCKED);
    auto opening = std::async(std::launch::async, [this] { return openSession(); });
    EXPECT_TRUE(kTrackerSemaphore.awaitWaiters());
    EXPECT_THAT(first.calls(), IsEmpty());

    holder.unlock();
    EXPECT_NE(opening.get(), CK_INVALID_HANDLE);
    EXPECT_EQ(news(), NRV_LOCK_RELEASED);
    EXPECT_THAT(first.calls("C_WaitForSlotEvent"), IsEmpty());
    EXPECT_EQ(news(CKF_DONT_BLOCK), NRV_LOCK_UNCHANGED);
    EXPECT_EQ(first.calls("C_WaitForSlotEvent").size(), 1U);
}

TEST_F(CrossProcessLock, UnlocksOfOtherProcessesNeitherBreakTheLockNorStopItsHolder)
{
    start();
    Holder holder(p11(), NRV_PKCS_LOCK);
    EXPECT_EQ(ask(NRV_PKCS_UNLOCK_RULES), CKR_OK);
    EXPECT_EQ(ask(NRV_PKCS_SIMPLE_UNLOCK), CKR_OK);
    auto unlocking = askOnThread(NRV_PKCS_UNLOCK);
    EXPECT_TRUE(kTrackerSemaphore.awaitWaiters());
    EXPECT_EQ(holds(), kMainLock);
    holder.unlock();
    EXPECT_EQ(unlocking.get(), CKR_FUNCTION_FAILED);
}

TEST_F(CrossProcessLock, ALockWaitsForALesserLockOfAnotherProcess)
{
    start();
    for (const CK_FLAGS lesser : {NRV_PKCS_LOCK_RULES, NRV_PKCS_SIMPLE_LOCK}) {
        Holder holder(p11(), lesser);
        auto locking = askOnThread(NRV_PKCS_LOCK);
        EXPECT_TRUE(kRulesSemaphore.awaitWaiters());
        holder.unlock();
        EXPECT_EQ(locking.get(), CKR_OK);
        EXPECT_EQ(holds(), kMainLock);
        EXPECT_EQ(ask(NRV_PKCS_UNLOCK), CKR_OK);
    }
}

TEST_F(CrossProcessLock, AKilledHolderLeavesOnlyTheStatusWhichAnyUnlockClears)
{
    start();
    Holder holder(p11(), NRV_PKCS_LOCK);
    auto listing = std::async(std::launch::async, [this] { return slots(); });
    EXPECT_TRUE(kTrackerSemaphore.awaitWaiters());
    holder.kill();
    EXPECT_THAT(listing.get(), ElementsAre(1, 2));
    EXPECT_EQ(holds(), "status");
    EXPECT_EQ(news(), NRV_LOCK_TAKEN);
    EXPECT_EQ(ask(NRV_PKCS_LOCK), CKR_MUTEX_NOT_LOCKED);

    EXPECT_EQ(ask(NRV_PKCS_UNLOCK), CKR_OK);
    EXPECT_EQ(holds(), "");
    EXPECT_THAT(flagsSeenBy(first), ElementsAre(NRV_PKCS_UNLOCK));
    EXPECT_EQ(news(), NRV_LOCK_RELEASED);
}

TEST_F(CrossProcessLock, AHolderThatUnloadsTheModuleLeavesNothing)
{
    start();
    ChildProcess holder([&] {
        requireOk(ask(NRV_PKCS_LOCK), "locking");
        unload();
        return kTrackerSemaphore.value() + kRulesSemaphore.value();
    });
    EXPECT_EQ(holder.wait(), 2);
    EXPECT_THAT(lockSegment(), testing::Optional(testing::Field(&LockSegment::lockStatus, 0)));
}

TEST_F(CrossProcessLock, TheHolderCanUnlockWhileItsOwnFinalizeWaits)
{
    for (const CK_FLAGS lock : {NRV_PKCS_LOCK, NRV_PKCS_SIMPLE_LOCK}) {
        start();
        ASSERT_EQ(ask(lock), CKR_OK);
        auto finalizing = std::async(std::launch::async, p11()->C_Finalize, nullptr);
        EXPECT_TRUE(kTrackerSemaphore.awaitWaiters());
        EXPECT_EQ(ask(lock + 1), CKR_OK);
        EXPECT_EQ(finalizing.get(), CKR_OK);
        EXPECT_EQ(holds(), "");
    }
}

TEST_F(CrossProcessLock, CompetingProcessesNeverHoldItTogether)
{
    start();
    const auto compete = [&](CK_FLAGS lock) {
        for (int round = 0; round < 200; ++round) {
            const CK_RV rv = ask(lock);
            if (rv == CKR_MUTEX_NOT_LOCKED) {
                ask(NRV_PKCS_UNLOCK);
                continue;
            }
            const std::filesystem::path mark = Sandbox::folder() / "inside";
            if (rv != CKR_OK || !create_directory(mark) || !remove(mark) ||
                ask(lock + 1) != CKR_OK) {
                return 1;
            }
        }
        return 0;
    };
    std::list<ChildProcess> rivals;
    for (const CK_FLAGS lock :
         {NRV_PKCS_LOCK, NRV_PKCS_LOCK, NRV_PKCS_LOCK_RULES, NRV_PKCS_SIMPLE_LOCK}) {
        rivals.emplace_back([&] { return compete(lock); });
    }
    for (ChildProcess& rival : rivals) {
        EXPECT_EQ(rival.wait(), 0);
    }
    EXPECT_EQ(holds(), "");
}

} // namespace
} // namespace torvik::test
