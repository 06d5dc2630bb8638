/*
 * Checks the named semaphores against the System V calls beneath them, using a key worked out by
 * hand. Tests open one name from threads and child processes, and look at its value, where 1 means
 * free and 0 held, to see that it is created once, excludes others and is freed when a holder
 * dies. The last tests cover the settings file read on opening, behind a private /etc.
 */
#include "Platform/SemaphoreAPI/SemaphoreAPI.h"

#include "Platform/PrivateEtc.h"
#include "Platform/SemaphoreAPI/Waiters.h"

#include <gtest/gtest.h>

#include <list>
#include <thread>

namespace {

using namespace torvik;
using namespace torvik::test;

constexpr const char* kName = "torvik";
constexpr key_t kKey = 0x7672041D; // Lowest byte first: 't' ^ 'i', 'o' ^ 'k', 'r', 'v'.

class Semaphore : public testing::Test {
protected:
    Semaphore() { Sandbox::claimSemaphore(kName); }

    void TearDown() override { remove(); }

    // Without flags semget creates nothing. If the semaphore is absent it gives -1, and semctl
    // then just fails.
    static void remove() { semctl(semget(kKey, 1, 0), 0, IPC_RMID); }

    /// What a creator has made before it sets the value.
    static SysSemaphoreHandle createHalf() { return semget(kKey, 1, IPC_CREAT | IPC_EXCL | 0666); }

    /// Lets several processes open the semaphore at once and take it in turn.
    static void expectRacersShareOneFreeSemaphore()
    {
        const Event start;
        std::list<ChildProcess> racers;
        for (int i = 0; i < 4; ++i) {
            racers.emplace_back([&] {
                const SysSemaphoreHandle semaphore = start.wait() ? SYS_SemaphoreInit(kName) : -1;
                const bool alone = SYS_SemaphoreLock(semaphore) == 0 && valueOf(semaphore) == 0;
                return alone && SYS_SemaphoreUnLock(semaphore) == 0 ? 0 : 1;
            });
        }
        for (std::size_t i = 0; i < racers.size(); ++i) {
            // One raise for each racer, since each of them waits for the event once.
            start.raise();
        }
        for (ChildProcess& racer : racers) {
            EXPECT_EQ(racer.wait(), 0);
        }
        EXPECT_EQ(valueOf(semget(kKey, 1, 0)), 1);
    }
};

TEST_F(Semaphore, IsCreatedFreeForEveryUserUnderTheFoldOfItsName)
{
    const SysSemaphoreHandle semaphore = SYS_SemaphoreInit(kName);
    ASSERT_EQ(SYS_SemIsValid(semaphore), 1);
    EXPECT_EQ(semget(kKey, 1, 0), semaphore);
    EXPECT_EQ(valueOf(semaphore), 1);
    semid_ds status{};
    ASSERT_EQ(semctl(semaphore, 0, IPC_STAT, &status), 0);
    EXPECT_EQ(status.sem_perm.mode & 0777, 0666);

    // The fillers cancel out, and of the two last characters only the 127th counts.
    const std::string longName = std::string(120, '-') + "to!vik";
    // The '!' at index 122 and the 127th character at index 126 both fall on byte 2, as 122 % 4 =
    // 126 % 4 = 2, and '!' ^ 'r' ^ '!' leaves 'r'. The 120 dashes put 30 on each byte, an even
    // number.
    EXPECT_EQ(SYS_SemaphoreInitUnique((longName + char{'r' ^ '!'} + 'x').c_str()), semaphore);

    EXPECT_EQ(SYS_SemaphoreDestroy(semaphore), 0);
    // Destroying leaves the semaphore in the system, so the name still leads to the same
    // identifier.
    EXPECT_EQ(SYS_SemaphoreInit(kName), semaphore);
}

TEST_F(Semaphore, RefusesNamesThatCannotBeSharedAndTheInvalidHandle)
{
    EXPECT_EQ(SYS_SemaphoreInit(nullptr), kNoSemaphore);
    EXPECT_EQ(SYS_SemaphoreInit(""), kNoSemaphore);
    // Each letter meets itself in the fold, which gives key 0. That is IPC_PRIVATE, under which
    // every opening would create a semaphore of its own.
    EXPECT_EQ(SYS_SemaphoreInit("foldfold"), kNoSemaphore);
    EXPECT_EQ(SYS_SemIsValid(kNoSemaphore), 0);
    EXPECT_EQ(SYS_SemaphoreLock(kNoSemaphore), -1);
    EXPECT_EQ(SYS_SemaphoreUnLock(kNoSemaphore), -1);
}

TEST_F(Semaphore, ExcludesTheThreadsOfOneProcess)
{
    int count = 0;
    const auto addMany = [&] {
        const SysSemaphoreHandle semaphore = SYS_SemaphoreInit(kName);
        for (int i = 0; i < 500; ++i) {
            SYS_SemaphoreLock(semaphore);
            const int seen = count;
            // Yielding between reading and writing invites the other thread in, so a lock that
            // fails to exclude would lose counts.
            std::this_thread::yield();
            count = seen + 1;
            SYS_SemaphoreUnLock(semaphore);
        }
    };
    std::thread other(addMany);
    addMany();
    other.join();
    EXPECT_EQ(count, 1000);
}

TEST_F(Semaphore, PassesToAWaiterWhenItsHolderIsKilled)
{
    const Event held;
    ChildProcess holder([&] {
        SYS_SemaphoreLock(SYS_SemaphoreInit(kName));
        held.raise();
        return pause();
    });
    ASSERT_TRUE(held.wait());
    const SysSemaphoreHandle semaphore = SYS_SemaphoreInit(kName);
    ASSERT_EQ(valueOf(semaphore), 0);

    ChildProcess waiter([&] { return SYS_SemaphoreLock(semaphore); });
    awaitWaiter(semaphore);
    holder.kill();
    EXPECT_EQ(waiter.wait(), 0);
    // The waiter ended without unlocking, and its hold was undone as well.
    EXPECT_EQ(valueOf(semaphore), 1);
}

TEST_F(Semaphore, ASignalEndsTheWait)
{
    const SysSemaphoreHandle semaphore = SYS_SemaphoreInit(kName);
    ASSERT_EQ(SYS_SemaphoreLock(semaphore), 0);
    const auto lockError = [&] { return SYS_SemaphoreLock(semaphore) == -1 ? errno : 0; };
    EXPECT_EQ(runInterrupted(semaphore, lockError), EINTR);
}

TEST_F(Semaphore, RacingCreatorsAgree)
{
    for (int round = 0; round < 20; ++round) {
        expectRacersShareOneFreeSemaphore();
        // The next round must race to create the semaphore again, not just open it.
        remove();
    }
}

TEST_F(Semaphore, ASlowCreatorIsAwaited)
{
    const SysSemaphoreHandle semaphore = createHalf();
    ChildProcess opener([&] { return SYS_SemaphoreInit(kName) == semaphore ? 0 : 1; });
    // The new semaphore has value 0 and looks held, so the opener has to wait until the value is
    // set.
    SYS_MilliSleep(30);
    ASSERT_EQ(semctl(semaphore, 0, SETVAL, 1), 0);
    EXPECT_EQ(opener.wait(), 0);
}

TEST_F(Semaphore, ADeadCreatorHangsNobody)
{
    ASSERT_NE(createHalf(), kNoSemaphore);
    // Nobody will set the value now. The racers must get past that and still end with 1, not with
    // one release for each of them.
    expectRacersShareOneFreeSemaphore();
}

TEST_F(Semaphore, PublishesTheSettingsFileAtEveryOpening)
{
    const PrivateEtc etc;
    if (!etc) {
        GTEST_SKIP() << "needs a mount namespace";
    }
    // The name needs white space before its colon, so "SemMaxAttempt: 7" is ignored, and a value
    // that is no number leaves the default, 5 or 30.
    const struct {
        std::string file;
        int maxAttempts;
        int timeOut;
    } cases[] = {
        {"SemMaxAttempt : 7\nother words\nTimeOutDelay\t:9", 7, 9},
        {"SemMaxAttempt: 7\nTimeOutDelay : soon\nTimeOutDelay :", 5, 30},
        {std::string(1000, 'x') + " TimeOutDelay : 2", 5, 2},
    };
    for (const auto& each : cases) {
        writeFile("/etc/Quillmere/sem.cnf", each.file);
        SYS_SemaphoreInit(kName);
        EXPECT_EQ(iSem_Max_Attempt, each.maxAttempts) << each.file;
        EXPECT_EQ(iTimeOutValue, each.timeOut) << each.file;
    }
    std::filesystem::remove("/etc/Quillmere/sem.cnf");
    SYS_SemaphoreInit(kName);
    // The last case left 2, so 30 shows that a missing file restores the default.
    EXPECT_EQ(iTimeOutValue, 30);
}

TEST_F(Semaphore, ASettingsFileThatIsNoRegularFileCountsAsAbsent)
{
    const PrivateEtc etc;
    if (!etc) {
        GTEST_SKIP() << "needs a mount namespace";
    }
    for (const Unending kind : {Unending::Fifo, Unending::Zeros}) {
        makeUnending("/etc/Quillmere/sem.cnf", kind);
        ChildProcess opener([] {
            // Zeros make sure that the defaults seen afterwards were set by this opening. It runs
            // in a child so that a read without end shows up as a timeout.
            iSem_Max_Attempt = iTimeOutValue = 0;
            SYS_SemaphoreInit(kName);
            return iSem_Max_Attempt == 5 && iTimeOutValue == 30 ? 0 : 1;
        });
        EXPECT_EQ(opener.wait(std::chrono::seconds(5)), 0) << kind;
    }
}

} // namespace
