#include "Platform/NrvLog/LogOutputs.h"

#include "Platform/File.h"
#include "Platform/NrvLog/OutputWriter.h"

#include <algorithm>
#include <optional>

#include <sys/ioctl.h>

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

/// The device of a terminal, also where the description is that of /dev/tty.
dev_t deviceOf(int descriptor, const struct stat& status)
{
    unsigned int device = 0;
    return ioctl(descriptor, TIOCGDEV, &device) == 0 ? static_cast<dev_t>(device) : status.st_rdev;
}

bool isSameFile(int descriptor, const struct stat& host)
{
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        return false;
    }
    return S_ISCHR(host.st_mode) ? deviceOf(descriptor, status) == deviceOf(STDERR_FILENO, host)
                                 : status.st_dev == host.st_dev && status.st_ino == host.st_ino;
}

bool isWritable(int descriptor)
{
    const int flags = fcntl(descriptor, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

/// Standard error's own terminal or device, in a description of the module's own, which can write
/// without waiting and leaves the host's flags alone; it must be the same file, and the host's
/// description must be one that writes. The controlling terminal can be opened afresh by anybody,
/// even where /proc cannot be read or the host runs as another user than its terminal's; but a
/// terminal's master side opened afresh would be a new terminal.
Descriptor reopenStdErr(const struct stat& host)
{
    int number = 0;
    if (!isWritable(STDERR_FILENO) ||
        (S_ISCHR(host.st_mode) && ioctl(STDERR_FILENO, TIOCGPTN, &number) == 0)) {
        return Descriptor(-1);
    }
    for (const char* path : {"/proc/self/fd/2", "/dev/tty"}) {
        Descriptor own(openDescriptor(path, O_WRONLY | O_NONBLOCK | O_NOCTTY));
        if (own && isSameFile(own.get(), host)) {
            return own;
        }
    }
    return Descriptor(-1);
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
    struct stat host {};
    if (fstat(STDERR_FILENO, &host) != 0) {
        return;
    }
    const std::optional<Way> way = wayOf(host.st_mode);
    if (!way) {
        return;
    }
    // A regular file shares its offset with the host, and a socket is told not to wait, so both
    // are written through the host's descriptor. So is a pipe, with writes that refuse to wait or,
    // where its description was opened by a name and refuses them, spliced in from a pipe of the
    // module's own. A terminal or another device is written through a description of its own.
    if (*way == Way::Device) {
        const Descriptor own = reopenStdErr(host);
        if (own) {
            writeLine(LogOutput{own.get(), Way::Device, host.st_dev, host.st_ino}, text);
        }
        return;
    }
    writeLine(LogOutput{STDERR_FILENO, *way == Way::Pipe ? Way::HostsPipe : *way, host.st_dev,
                        host.st_ino},
              text);
}

} // namespace torvik
