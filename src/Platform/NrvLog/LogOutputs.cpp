#include "Platform/NrvLog/LogOutputs.h"

#include "Platform/File.h"
#include "Platform/NrvLog/OutputWriter.h"

#include <algorithm>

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
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, kEverybody));
}

/// Standard error's own pipe or terminal, in a description of the module's own, which can write
/// without waiting and leaves the host's flags alone.
Descriptor reopenStdErr()
{
    return Descriptor(open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

/// A regular file, or a device read in blocks, shares its offset with the host and so is written
/// through the host's descriptor, as it never makes a writer wait for a reader. A socket is sent to
/// without waiting.
bool needsOwnDescription(mode_t kind)
{
    return !S_ISREG(kind) && !S_ISBLK(kind) && !S_ISSOCK(kind);
}

bool isWritable(int descriptor)
{
    const int flags = fcntl(descriptor, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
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
    OutputChannel output{file.get(), {}, false, false};
    return file && fstat(file.get(), &output.status) == 0 && writeLine(output, line);
}

void writeToStdErr(std::string_view text)
{
    OutputChannel output{STDERR_FILENO, {}, false, false};
    if (!isWritable(STDERR_FILENO) || fstat(STDERR_FILENO, &output.status) != 0) {
        return;
    }
    output.isSocket = S_ISSOCK(output.status.st_mode);
    const bool reopens = needsOwnDescription(output.status.st_mode);
    const Descriptor own = reopens ? reopenStdErr() : Descriptor(-1);
    if (reopens && !own && errno == ENXIO) {
        return; // A pipe that nobody reads, which a write would find broken.
    }
    if (own) {
        output.descriptor = own.get();
    } else {
        output.blocks = reopens;
    }
    writeLine(output, text);
}

} // namespace torvik
