#include "Platform/NrvLog/LogOutputs.h"

#include "Platform/File.h"
#include "Platform/NrvLog/OutputWriter.h"

#include <algorithm>
#include <optional>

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

/// Opening never waits, because a log collector that stops reading must not stop every program
/// that logs: a FIFO without a reader fails at once. Nor does a terminal named there become the
/// host's. A new file gets everybody's rights less the umask.
Descriptor openForAppending(const char* path)
{
    constexpr mode_t kEverybody = 0666;
    return Descriptor(
        openDescriptor(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY, kEverybody));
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
    return file && appendLine(file.get(), line);
}

void writeToStdErr(std::string_view text)
{
    // The host may have put another file in place of standard error since the last line.
    struct stat host {};
    if (fstat(STDERR_FILENO, &host) != 0) {
        return;
    }
    if (const std::optional<Way> way = hostsWayOf(host.st_mode)) {
        writeLine(LogOutput{STDERR_FILENO, *way, host.st_dev, host.st_ino}, text);
    }
}

} // namespace torvik
