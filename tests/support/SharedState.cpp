/*
 * Reaches the module's System V semaphores by keys computed from their names, and its lock segment
 * through the file behind it. Each semaphore operation looks the ID up afresh, so one that was
 * removed and made again is found. Waiting for a state is done by polling with a deadline.
 */
#include "support/SharedState.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <sys/sem.h>

namespace torvik::test {
namespace {

/// The segment's random header comes first.
constexpr std::streamoff kLockSegmentOffset = 64;

// XORs the name into the key four characters at a time, the first in the lowest byte: "RUVA" gives
// 0x41565552, and a following "2" makes it 0x41565560. Without IPC_CREAT, semget only finds an
// existing semaphore, and gives -1 otherwise.
int idOf(const Semaphore& semaphore)
{
    std::uint32_t key = 0;
    for (std::size_t i = 0; i < semaphore.name.size(); ++i) {
        key ^= std::uint32_t{static_cast<unsigned char>(semaphore.name[i])} << (i % 4 * 8);
    }
    return semget(static_cast<key_t>(key), 1, 0);
}

void require(int result, const Semaphore& semaphore)
{
    if (result != 0) {
        throw std::system_error(errno, std::generic_category(), std::string(semaphore.name));
    }
}

void add(const Semaphore& semaphore, short amount)
{
    // With SEM_UNDO the kernel reverts the change when the process ends, so a child that dies
    // holding the semaphore does not leave it taken.
    sembuf operation{.sem_num = 0, .sem_op = amount, .sem_flg = SEM_UNDO};
    require(semop(idOf(semaphore), &operation, 1), semaphore);
}

void removeSemaphores()
{
    for (const Semaphore& semaphore : kAllSemaphores) {
        // The result is ignored, since some of the semaphores may not exist.
        semctl(idOf(semaphore), 0, IPC_RMID);
    }
}

} // namespace

int Semaphore::value() const
{
    return semctl(idOf(*this), 0, GETVAL);
}

int Semaphore::waiters() const
{
    return semctl(idOf(*this), 0, GETNCNT);
}

bool Semaphore::awaitWaiters(int count) const
{
    return eventually([&] { return waiters() >= count; });
}

void Semaphore::take() const
{
    add(*this, -1);
}

void Semaphore::give() const
{
    add(*this, 1);
}

void Semaphore::remove() const
{
    require(semctl(idOf(*this), 0, IPC_RMID), *this);
}

std::optional<LockSegment> lockSegment()
{
    LockSegment segment{};
    std::ifstream file(kLockSegmentPath, std::ios::binary);
    file.seekg(kLockSegmentOffset).read(reinterpret_cast<char*>(&segment), sizeof segment);
    // A missing or too short file leaves the stream failed, which counts as no segment.
    return file ? std::optional(segment) : std::nullopt;
}

void setLockStatus(std::uint8_t status)
{
    std::fstream file;
    file.exceptions(std::ios::failbit | std::ios::badbit);
    // Opening for both reading and writing keeps the contents and demands an existing file;
    // writing alone would truncate it.
    file.open(kLockSegmentPath, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(kLockSegmentOffset + std::streamoff{offsetof(LockSegment, lockStatus)});
    file.put(static_cast<char>(status)).flush();
}

CleanSlate::CleanSlate()
{
    // Checked before anything is removed. When this throws, the destructor does not run either, so
    // the other process keeps its segment.
    if (lockSegment()) {
        throw std::runtime_error(std::string("there are no namespaces here, and the module is in "
                                             "use; if it is not, remove ") +
                                 kLockSegmentPath);
    }
    removeSemaphores();
}

CleanSlate::~CleanSlate()
{
    removeSemaphores();
    std::remove(kLockSegmentPath);
}

bool eventually(const std::function<bool()>& condition)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + 30s;
    // The condition is tested before the clock, so one that already holds succeeds without a
    // sleep.
    while (!condition()) {
        if (steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace torvik::test
