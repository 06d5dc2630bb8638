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

/// Standard error's own pipe, terminal or device, in a description of the module's own, which can
/// write without waiting and leaves the host's flags alone; it must be the same file. The
/// controlling terminal can be opened afresh by anybody, even where /proc cannot be read or the
/// host runs as another user than its terminal's; but a terminal's master side opened afresh would
/// be a new terminal.
Descriptor reopenStdErr(const struct stat& host)
{
    int number = 0;
    if (S_ISCHR(host.st_mode) && ioctl(STDERR_FILENO, TIOCGPTN, &number) == 0) {
        return Descriptor(-1);
    }
    for (const char* path : {"/proc/self/fd/2", "/dev/tty"}) {
        if (S_ISFIFO(host.st_mode) && std::string_view(path) == "/dev/tty") {
            break;
        }
        Descriptor own(openDescriptor(path, O_WRONLY | O_NONBLOCK | O_NOCTTY));
        if (own && isSameFile(own.get(), host)) {
            return own;
        }
    }
    return Descriptor(-1);
}

/// How standard error is written. A regular file shares its offset with the host and so is
/// written through the host's descriptor, as is a socket, which is told not to wait; a pipe is too
/// where the system lets each write refuse to wait. Anything else needs a description of its own.
/// Nothing where that cannot be had: a line is lost rather than the host held.
std::optional<Way> stdErrWay(const struct stat& host, Descriptor& own)
{
    const std::optional<Way> way = wayOf(host.st_mode);
    if (!way || *way == Way::Regular || *way == Way::Socket) {
        return way;
    }
    if (*way == Way::Pipe && pipesTakeWritesThatDoNotWait()) {
        return Way::HostsPipe;
    }
    own = reopenStdErr(host);
    return own ? way : std::nullopt;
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
    return file && appendLine(file.get(), line);
}

void writeToStdErr(std::string_view text)
{
    struct stat host {};
    if (!isWritable(STDERR_FILENO) || fstat(STDERR_FILENO, &host) != 0) {
        return;
    }
    Descriptor own(-1);
    if (const std::optional<Way> way = stdErrWay(host, own)) {
        writeLine(LogOutput{own ? own.get() : STDERR_FILENO, *way, host.st_dev, host.st_ino}, text);
    }
}

} // namespace torvik
