#include "Platform/NrvLog/LogOutputs.h"

#include "Platform/File.h"

#include <algorithm>
#include <csignal>
#include <ctime>

namespace torvik {
namespace {

/// Gives back only what it took: one release too many would end the exclusion for every process.
class SemaphoreHold {
public:
    explicit SemaphoreHold(SysSemaphoreHandle semaphore)
        : m_semaphore(semaphore), m_taken(SYS_SemaphoreLock(semaphore) == 0)
    {
    }

    ~SemaphoreHold()
    {
        if (m_taken) {
            SYS_SemaphoreUnLock(m_semaphore);
        }
    }

    SemaphoreHold(const SemaphoreHold&) = delete;
    SemaphoreHold& operator=(const SemaphoreHold&) = delete;

private:
    SysSemaphoreHandle m_semaphore;
    bool m_taken;
};

/// Never waits, because a log collector that stops reading must not stop every program that logs:
/// a FIFO without a reader fails at once, and so does a write into a full pipe. Nor does a terminal
/// named there become the host's. A new file gets everybody's rights less the umask.
Descriptor openForAppending(const char* path)
{
    constexpr mode_t kEverybody = 0666;
    return Descriptor(
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, kEverybody));
}

} // namespace

std::int64_t touchLogFile(const char* path)
{
    const Descriptor file = openForAppending(path);
    return file ? std::max<std::int64_t>(lseek(file.get(), 0, SEEK_END), 0) : 0;
}

bool appendToLogFile(const char* path, SysSemaphoreHandle semaphore, std::string_view line)
{
    const SemaphoreHold hold(semaphore);
    const Descriptor file = openForAppending(path);
    return file && writeAll(file.get(), line);
}

void writeToStdErr(std::string_view text)
{
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    sigset_t hostMask;
    pthread_sigmask(SIG_BLOCK, &brokenPipe, &hostMask);
    sigset_t hostPending;
    sigpending(&hostPending);

    // The signal of this write is swallowed, unless it merged with one that is the host's own.
    if (!writeAll(STDERR_FILENO, text) && errno == EPIPE &&
        sigismember(&hostPending, SIGPIPE) == 0) {
        const timespec noWait{};
        sigtimedwait(&brokenPipe, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &hostMask, nullptr);
}

} // namespace torvik
