#include "Platform/NrvLog/OutputWays.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <utility>

#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

namespace torvik {
namespace {

/// What a reader must take for each second in which the writer waits for it: half of what a steady
/// reader of 1 KiB a second takes, so that such a reader of a pipe never falls short.
constexpr std::size_t kLeastTaken = 512;
/// Where room is made in steps, a terminal's of up to about 4 KiB and a socket's of a message.
constexpr std::size_t kStepsKeptUp = std::size_t{8} << 10;

bool isWritable(int descriptor)
{
    const int flags = fcntl(descriptor, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

/// The device of the terminal that a description is of, also where it is that of /dev/tty.
std::optional<dev_t> terminalOf(int descriptor)
{
    unsigned int device = 0;
    return ioctl(descriptor, TIOCGDEV, &device) == 0 ? std::optional(static_cast<dev_t>(device))
                                                     : std::nullopt;
}

/// What a description of standard error's file opened afresh must be the same as: the terminal,
/// or the file. Nothing where it must not be opened: a terminal that the host can no longer use,
/// which vhangup() may have given to another session, and a terminal's master side, which opened
/// afresh would be a new terminal.
struct Sameness {
    std::optional<dev_t> terminal;
};

std::optional<Sameness> samenessOfStdErr(Way way)
{
    if (!isWritable(STDERR_FILENO)) {
        return std::nullopt;
    }
    if (way != Way::HostsDevice) {
        return Sameness{};
    }
    termios modes{};
    if (ioctl(STDERR_FILENO, TCGETS, &modes) != 0) {
        // Another device than a terminal is told by its inode; a revoked terminal answers EIO.
        return errno == ENOTTY ? std::optional(Sameness{}) : std::nullopt;
    }
    int number = 0;
    const std::optional<dev_t> terminal = terminalOf(STDERR_FILENO);
    if (!terminal || ioctl(STDERR_FILENO, TIOCGPTN, &number) == 0) {
        return std::nullopt;
    }
    return Sameness{terminal};
}

/// Standard error's file in a description of the module's own, which writes without waiting and
/// leaves the host's flags alone. The controlling terminal can be opened afresh by anybody, even
/// where /proc cannot be read or the host runs as another user than its terminal's. errno is
/// EACCES or ENOENT where no path could be opened for want of the right or of /proc.
Descriptor reopenStdErr(const LogOutput& output, Way way)
{
    const std::optional<Sameness> sameness = samenessOfStdErr(way);
    if (!sameness) {
        errno = EIO;
        return Descriptor(-1);
    }
    int refusal = 0;
    const std::array<const char*, 2> paths = {"/proc/self/fd/2",
                                              sameness->terminal ? "/dev/tty" : nullptr};
    for (const char* path : paths) {
        if (path == nullptr) {
            break;
        }
        Descriptor own(openDescriptor(path, O_WRONLY | O_NONBLOCK | O_NOCTTY));
        if (!own) {
            refusal = refusal != 0 ? refusal : errno;
            continue;
        }
        struct stat status {};
        const bool same = sameness->terminal
                              ? terminalOf(own.get()) == sameness->terminal
                              : fstat(own.get(), &status) == 0 && status.st_dev == output.device &&
                                    status.st_ino == output.inode;
        if (same) {
            return own;
        }
        refusal = EIO;
    }
    errno = refusal;
    return Descriptor(-1);
}

struct PipeFill {
    int size;   ///< What the pipe holds at most.
    int queued; ///< What waits in it for the reader.
};

std::optional<PipeFill> fillOf(const Channel& channel)
{
    const std::optional<int> queued = channel.queued();
    const int size = fcntl(channel.descriptor(), F_GETPIPE_SZ);
    return queued && size > 0 ? std::optional(PipeFill{size, *queued}) : std::nullopt;
}

/// What the pipe takes whole, at the least, where each write fills pages of its own or shares them
/// with the one before. A write that does not fit into the room left in the last page begins a new
/// one, so each page and the next hold more than a page between them, except where the reader has
/// taken from the first: the queue fills at most twice as many pages as it would fill if they were
/// full, and one more.
int sureRoomOf(const PipeFill& fill)
{
    static const long kPage = sysconf(_SC_PAGESIZE);
    if (fill.queued == 0) {
        return fill.size;
    }
    const long pages = fill.size / kPage;
    const long used = std::min(pages, 2 * ((fill.queued + kPage - 1) / kPage) + 1);
    return static_cast<int>((pages - used) * kPage);
}

/// The rows, in the order of the ways. A stream socket shows what its reader took only a message
/// at a time, so a reader slower than the writer could hold every line for seconds: it must show a
/// terminal's pace while waited for too. It is sent to with MSG_NOSIGNAL.
constexpr std::size_t kPipe = kLeastTaken;
constexpr std::size_t kStep = kStepsKeptUp;
// clang-format off
constexpr WayRow kRows[] = {
    // leastTaken, keptUp, fallback, signal, put, reopens, seesQueue, takesSlots
    {0,     0,     std::nullopt,      0,       Put::Write,  false, false, false}, // Regular
    {kPipe, kPipe, std::nullopt,      SIGPIPE, Put::Write,  false, true,  false}, // Pipe
    {kPipe, kPipe, Way::ReopenedPipe, SIGPIPE, Put::NoWait, false, true,  false}, // HostsPipe
    {kPipe, kPipe, Way::SplicedPipe,  SIGPIPE, Put::Write,  true,  true,  false}, // ReopenedPipe
    {kPipe, kPipe, std::nullopt,      SIGPIPE, Put::Splice, false, true,  true},  // SplicedPipe
    {kPipe, kStep, std::nullopt,      SIGTTOU, Put::Write,  false, false, false}, // Device
    {kPipe, kStep, std::nullopt,      SIGTTOU, Put::Write,  true,  false, false}, // HostsDevice
    {kStep, kStep, std::nullopt,      0,       Put::Send,   false, false, false}, // Socket
};
// clang-format on

static_assert(std::size(kRows) == static_cast<std::size_t>(Way::Socket) + 1);

} // namespace

WayRow rowOf(Way way)
{
    return kRows[static_cast<std::size_t>(way)];
}

Channel::Channel(const LogOutput& output, Way way) : m_output(output), m_way(way)
{
    take(way);
}

void Channel::take(Way way)
{
    m_way = way;
    if (!rowOf(way).reopens) {
        return;
    }
    m_own = reopenStdErr(m_output, way);
    const std::optional<Way> fallback = rowOf(way).fallback;
    if (!m_own && fallback && (errno == EACCES || errno == ENOENT)) {
        take(*fallback);
    } else if (!m_own) {
        m_output.descriptor = -1; // Nothing to write through.
    }
}

std::optional<int> Channel::queued() const
{
    int queued = 0;
    return rowOf(m_way).seesQueue && ioctl(descriptor(), FIONREAD, &queued) == 0
               ? std::optional(queued)
               : std::nullopt;
}

bool Channel::mayBegin(std::size_t size, bool flowing) const
{
    const WayRow row = rowOf(m_way);
    if (!row.seesQueue || size <= PIPE_BUF) {
        return true;
    }
    // A longer line can be cut wherever the pipe is full, so it begins only where the pipe can
    // surely take it, or is empty; when stalled, or where each line takes slots of its own, only
    // where it is empty.
    const std::optional<PipeFill> fill = fillOf(*this);
    if (!fill) {
        return flowing && !row.takesSlots;
    }
    if (fill->queued == 0) {
        return true;
    }
    return flowing && !row.takesSlots && std::cmp_less_equal(size, sureRoomOf(*fill)) &&
           std::cmp_less_equal(size, fill->size);
}

ssize_t Channel::put(std::string_view text)
{
    switch (rowOf(m_way).put) {
    case Put::Send:
        return send(descriptor(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case Put::NoWait: {
        iovec part{.iov_base = const_cast<char*>(text.data()), .iov_len = text.size()};
        const ssize_t written = pwritev2(descriptor(), &part, 1, -1, RWF_NOWAIT);
        if (written >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) {
            return written;
        }
        // Refused before anything was written, as by a description opened by a name.
        take(*rowOf(m_way).fallback);
        if (!*this) {
            errno = ENXIO;
            return -1;
        }
        return put(text);
    }
    case Put::Splice:
        return splice(text);
    case Put::Write:
        break;
    }
    return write(descriptor(), text.data(), text.size());
}

/// The text goes into a pipe of the module's own, and from there into the output, both without
/// waiting. What the output did not take yet stays in that pipe, and is the start of the text that
/// comes next. The module's pipe lives for the line only.
ssize_t Channel::splice(std::string_view text)
{
    if (!m_ownRead) {
        std::array<int, 2> ends{};
        if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            return -1;
        }
        m_ownRead = Descriptor(aboveStandardStreams(ends[0]));
        m_ownWrite = Descriptor(aboveStandardStreams(ends[1]));
        if (!m_ownRead || !m_ownWrite) {
            return -1;
        }
    }
    if (m_held == 0) {
        const ssize_t held = write(m_ownWrite.get(), text.data(), text.size());
        if (held <= 0) {
            return -1;
        }
        m_held = static_cast<std::size_t>(held);
    }
    const ssize_t moved =
        ::splice(m_ownRead.get(), nullptr, descriptor(), nullptr, m_held, SPLICE_F_NONBLOCK);
    if (moved > 0) {
        m_held -= static_cast<std::size_t>(moved);
    }
    return moved;
}

namespace {

/// Whether a SIGPIPE waits, for this thread or for the process.
bool brokenPipeWaits()
{
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

} // namespace

HeldSignal::HeldSignal(Way way) : m_signal(rowOf(way).signal)
{
    if (m_signal == 0) {
        return;
    }
    sigemptyset(&m_held);
    sigaddset(&m_held, m_signal);
    pthread_sigmask(SIG_BLOCK, &m_held, &m_hostMask);
    m_hostsWaits = m_signal == SIGPIPE && brokenPipeWaits();
}

HeldSignal::~HeldSignal()
{
    if (m_signal == 0) {
        return;
    }
    if (m_raised) {
        // The thread's own signals are taken before the process's, so this is ours.
        const timespec noWait{};
        sigtimedwait(&m_held, nullptr, &noWait);
        if (m_hostsWaits && !brokenPipeWaits()) {
            pthread_kill(pthread_self(), SIGPIPE); // The host's had merged with ours.
        }
    }
    pthread_sigmask(SIG_SETMASK, &m_hostMask, nullptr);
}

void HeldSignal::noteFailedWrite(int error)
{
    m_raised = m_raised || (m_signal == SIGPIPE && error == EPIPE);
}

} // namespace torvik
