#include "Platform/ShareMemory/ShareMemory.h"

#include "Platform/CryptoTools/CryptoFixtures.h"
#include "support/ChildProcess.h"
#include "support/Sandbox.h"

#include <gmock/gmock.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <list>
#include <numeric>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torvik::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "abc";
constexpr const char* kPath = "/dev/shm/A9993E364706816ABA3E25717850";
constexpr const char* kOtherPath = "/dev/shm/AD782ECDAC770FC6EB9A62E44F90"; // Of "two".

std::uint32_t countOf(const SysShmHandle* handle)
{
    return std::atomic_ref(*reinterpret_cast<std::uint32_t*>(handle->counter));
}

/// The objects of our name, drafts included; with a private /dev/shm, all objects.
std::vector<std::string> objects()
{
    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator("/dev/shm")) {
        if (Sandbox::hasNamespaces() || entry.path().string().starts_with(kPath)) {
            paths.push_back(entry.path());
        }
    }
    return paths;
}

SysShmHandle* attachOrCreate()
{
    SysShmHandle* handle = nullptr;
    for (int attempt = 0; handle == nullptr && attempt < 1000; ++attempt) {
        handle = SYS_shm_exist(kName) == 1 ? SYS_shm_get(kName) : SYS_shm_create(kName, 8);
    }
    return handle;
}

class ShareMemoryTest : public testing::Test {
public:
    ShareMemoryTest()
    {
        Sandbox::claimSharedFile(kPath);
        Sandbox::claimSharedFile(kOtherPath);
    }

private:
    void TearDown() override { unlink(kPath); }
};

TEST_F(ShareMemoryTest, LivesFromCreationToTheLastDetach)
{
    EXPECT_EQ(SYS_shm_exist(kName), 0);
    EXPECT_EQ(SYS_shm_get(kName), nullptr);

    const mode_t hostMask = umask(077);
    SysShmHandle* first = SYS_shm_create(kName, 8);
    EXPECT_EQ(umask(hostMask), 077U);
    ASSERT_EQ(SYS_is_shm_valid(first), 1);
    EXPECT_EQ(fs::status(kPath).permissions(), fs::perms::all);
    EXPECT_EQ(fcntl(first->descriptor, F_GETFD), FD_CLOEXEC);
    EXPECT_NE(readFile(kPath).substr(0, 64), std::string(64, 0));
    EXPECT_EQ(readFile(kPath).substr(64), std::string("\1\0\0\0\0\0\0\0\0\0\0\0", 12));

    EXPECT_EQ(SYS_shm_create(kName, 8), nullptr);
    EXPECT_EQ(SYS_shm_exist(kName), 1);
    SysShmHandle* second = SYS_shm_get(kName);
    ASSERT_NE(second, nullptr);
    std::memcpy(SYS_shm_open(first), "1234567", 8);
    EXPECT_STREQ(static_cast<char*>(SYS_shm_open(second)), "1234567");
    EXPECT_EQ(readFile(kPath).substr(64, 5), std::string("\2\0\0\0", 4) + "1");

    EXPECT_EQ(SYS_shm_delete(first), 0);
    EXPECT_THAT(objects(), testing::ElementsAre(kPath));
    EXPECT_EQ(SYS_shm_delete(second), 0);
    EXPECT_THAT(objects(), testing::IsEmpty());
}

TEST_F(ShareMemoryTest, RefusesBadInput)
{
    EXPECT_EQ(SYS_shm_create(nullptr, 8), nullptr);
    EXPECT_EQ(SYS_shm_get(nullptr), nullptr);
    EXPECT_EQ(SYS_shm_exist(nullptr), 0);
    EXPECT_EQ(SYS_is_shm_valid(nullptr), 0);
    EXPECT_EQ(SYS_shm_open(nullptr), nullptr);
    EXPECT_EQ(SYS_shm_delete(nullptr), -1);
    EXPECT_EQ(SYS_shm_encrypt(nullptr, nullptr, 0), -1);

    for (const std::size_t tooSmall : {0U, 67U}) {
        writeFile(kPath, std::string(tooSmall, 0));
        EXPECT_EQ(SYS_shm_get(kName), nullptr);
    }
}

TEST_F(ShareMemoryTest, CreationThatFailsOrIsKilledLeavesNothing)
{
    {
        const ScriptedGenerator broken(ScriptedGenerator::fail);
        EXPECT_EQ(SYS_shm_create(kName, 8), nullptr);
    }
    ChildProcess killedHalfway([] {
        const ScriptedGenerator fatal([](unsigned char*, int) { return raise(SIGKILL); });
        SYS_shm_create(kName, 8);
        return 0;
    });
    EXPECT_EQ(killedHalfway.wait(), 128 + SIGKILL);
    EXPECT_THAT(objects(), testing::IsEmpty());
}

TEST_F(ShareMemoryTest, CopesWithoutProcAndWithAFullFileSystem)
{
    if (!Sandbox::hasNamespaces()) {
        GTEST_SKIP() << "needs a mount namespace";
    }
    ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=4096"), 0);
    ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, nullptr), 0);
    SysShmHandle* handle = SYS_shm_create(kName, 8);
    SysShmHandle* oneTooMany = SYS_shm_create("another", 8);
    ASSERT_EQ(umount("/proc"), 0);

    EXPECT_EQ(oneTooMany, nullptr);
    EXPECT_THAT(objects(), testing::ElementsAre(kPath));
    EXPECT_EQ(SYS_shm_delete(handle), 0);
}

TEST_F(ShareMemoryTest, KilledProcessKeepsItsCountAndForkedChildTakesNone)
{
    SysShmHandle* handle = SYS_shm_create(kName, 8);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(ChildProcess([&] { return SYS_shm_delete(handle); }).wait(), 0);
    EXPECT_EQ(countOf(handle), 1U);

    ChildProcess([] { return SYS_shm_get(kName) != nullptr ? raise(SIGKILL) : 1; }).wait();
    EXPECT_EQ(countOf(handle), 2U);
    EXPECT_EQ(SYS_shm_delete(handle), 0);
    EXPECT_EQ(SYS_shm_exist(kName), 1);
}

TEST_F(ShareMemoryTest, SegmentThatAnotherUserCouldNotRemoveStaysUsable)
{
    constexpr uid_t kNobody = 65534;
    if (geteuid() != 0 || ChildProcess([] { return setuid(kNobody); }).wait() != 0) {
        GTEST_SKIP() << "needs a second user";
    }
    SysShmHandle* owner = SYS_shm_create(kName, 8);
    const Event attached;
    const Event ownerLeft;
    ChildProcess guest([&] {
        SysShmHandle* handle = setuid(kNobody) == 0 ? SYS_shm_get(kName) : nullptr;
        attached.raise();
        return handle != nullptr && ownerLeft.wait() && SYS_shm_delete(handle) == -1 ? 0 : 1;
    });
    EXPECT_TRUE(attached.wait());
    EXPECT_EQ(SYS_shm_delete(owner), 0);
    ownerLeft.raise();
    EXPECT_EQ(guest.wait(), 0);

    owner = SYS_shm_get(kName);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(countOf(owner), 1U);
    EXPECT_EQ(SYS_shm_delete(owner), 0);
    EXPECT_THAT(objects(), testing::IsEmpty());
}

TEST_F(ShareMemoryTest, StoppedRemoverHoldsNobodyForLong)
{
    SysShmHandle* handle = SYS_shm_create(kName, 8);
    const Event locked;
    ChildProcess remover([&] {
        flock(open(kPath, O_RDWR), LOCK_EX);
        locked.raise();
        return raise(SIGSTOP);
    });
    EXPECT_TRUE(locked.wait());
    EXPECT_EQ(SYS_shm_get(kName), nullptr);
    EXPECT_EQ(SYS_shm_delete(handle), -1);

    remover.kill();
    EXPECT_EQ(SYS_shm_delete(SYS_shm_get(kName)), 0);
    EXPECT_THAT(objects(), testing::IsEmpty());
}

TEST_F(ShareMemoryTest, ArrivalDuringTheLastDetachKeepsTheSegment)
{
    SysShmHandle* leaving = SYS_shm_create(kName, 8);
    ASSERT_NE(leaving, nullptr);
    // This lock holds the detach between counting down and removing.
    const int blocker = open(kPath, O_RDWR);
    ASSERT_EQ(flock(blocker, LOCK_SH), 0);
    std::jthread detach(SYS_shm_delete, leaving);
    while (readFile(kPath).at(64) != 0) {
        std::this_thread::yield();
    }
    SysShmHandle* arriving = SYS_shm_get(kName);
    close(blocker);
    detach.join();

    EXPECT_EQ(SYS_shm_exist(kName), 1);
    EXPECT_EQ(SYS_shm_delete(arriving), 0);
}

TEST_F(ShareMemoryTest, NobodyEndsUpAttachedToARemovedSegment)
{
    const auto comeAndGo = [] {
        for (int round = 0; round < 3000; ++round) {
            SysShmHandle* handle = attachOrCreate();
            struct stat status {};
            if (handle == nullptr || fstat(handle->descriptor, &status) != 0) {
                return 1;
            }
            if (status.st_nlink == 0 || status.st_size != 76 || countOf(handle) == 0) {
                return 2;
            }
            if (SYS_shm_delete(handle) != 0) {
                return 3;
            }
        }
        return 0;
    };
    std::list<ChildProcess> processes;
    for (int i = 0; i < 3; ++i) {
        processes.emplace_back(comeAndGo);
    }
    for (ChildProcess& process : processes) {
        EXPECT_EQ(process.wait(), 0);
    }
    EXPECT_THAT(objects(), testing::IsEmpty());
}

TEST_F(ShareMemoryTest, EncryptsUnderAKeyThatAllVersionsMustAgreeOn)
{
    // The two names select different halves of the header. The answers come from a separate
    // computation with the C library's srand and rand.
    const std::pair<const char*, std::string_view> cases[] = {
        {"abc", "679dd7dd0376eb3d8c264381462255a9b02ea6e83d66bb38ed86e792b310f6e8"},
        {"two", "7a93a0d46bdc8c01cb52b666d208cdd5ff5b144ce266179a22930bec04f79921"},
    };
    for (const auto& [name, expected] : cases) {
        const ScriptedGenerator counting([](unsigned char* out, int length) {
            std::iota(out, out + length, 0);
            return 1;
        });
        SysShmHandle* writer = SYS_shm_create(name, 0);
        SysShmHandle* reader = SYS_shm_get(name);
        ByteVector buffer(32);
        EXPECT_EQ(SYS_shm_encrypt(writer, buffer.data(), 20), 1);

        std::srand(1);
        const int hostsNext = std::rand();
        std::srand(1);
        EXPECT_EQ(SYS_shm_encrypt(writer, buffer.data(), 32), 0);
        EXPECT_EQ(std::rand(), hostsNext);
        EXPECT_EQ(buffer, hexBytes(expected));

        EXPECT_EQ(SYS_shm_decrypt(reader, buffer.data(), 32), 0);
        EXPECT_THAT(buffer, testing::Each(0));
        SYS_shm_delete(writer);
        SYS_shm_delete(reader);
    }
}

} // namespace
} // namespace torvik::test
