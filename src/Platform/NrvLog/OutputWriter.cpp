#include "Platform/NrvLog/OutputWriter.h"

#include "Platform/File.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace torvik {
namespace {

using Clock = std::chrono::steady_clock;

/// How long an output may take nothing before it counts as stalled. Log lines are written under
/// the semaphore that lets one call at a time through on the whole machine, so every call of every
/// program waits as long.
constexpr Clock::duration kPatience = std::chrono::seconds(1);

/// The longest single wait for the reader. Poll wakes the writer only when a pipe has a whole page
/// free, and sees none of what a reader takes from within a page, so the writer looks again soon.
constexpr std::chrono::milliseconds kGlance{5};

bool isPipe(Way way)
{
    return way == Way::Pipe || way == Way::HostsPipe;
}

/// What this process knows of an output that is in trouble. Others have no entry.
struct Trouble {
    bool stalled = false;
    int queuedAtStall = 0; ///< In a pipe: what waited in it when it stalled.
    bool owesLineEnd = false;

    bool any() const { return stalled || owesLineEnd; }
};

/// The outputs in trouble, each found by the file that it is, exactly: the host may put another
/// file in place of standard error, and a FIFO may have two names. Any thread may log, so the
/// table has a lock, held for a few instructions only; a fork frees it in the child, where the
/// thread that held it does not exist.
class Troubles {
public:
    static Troubles& instance()
    {
        static Troubles troubles;
        return troubles;
    }

    /// Whether no output is in trouble.
    bool none() const { return m_used.load(std::memory_order_acquire) == 0; }

    Trouble of(const LogOutput& output)
    {
        if (none()) {
            return {}; // The usual case costs no lock.
        }
        const Hold hold(*this);
        const Entry* entry = find(output);
        return entry != nullptr ? entry->trouble : Trouble{};
    }

    void set(const LogOutput& output, const Trouble& trouble)
    {
        if (!trouble.any() && none()) {
            return;
        }
        const Hold hold(*this);
        Entry* entry = find(output);
        if (entry == nullptr && trouble.any()) {
            entry = place();
        }
        if (entry == nullptr) {
            return;
        }
        if (!trouble.any()) {
            *entry = {};
            m_used.fetch_sub(1, std::memory_order_release);
            return;
        }
        *entry = {.used = true, .device = output.device, .inode = output.inode, .trouble = trouble};
    }

private:
    struct Entry {
        bool used = false;
        dev_t device = 0;
        ino_t inode = 0;
        Trouble trouble;
    };

    class Hold {
    public:
        explicit Hold(Troubles& troubles) : m_troubles(troubles)
        {
            while (m_troubles.m_busy.test_and_set(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
        }
        ~Hold() { m_troubles.m_busy.clear(std::memory_order_release); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        Troubles& m_troubles;
    };

    Troubles()
    {
        pthread_atfork(nullptr, nullptr, [] { instance().m_busy.clear(); });
    }

    Entry* find(const LogOutput& output)
    {
        const auto found = std::ranges::find_if(m_entries, [&](const Entry& entry) {
            return entry.used && entry.device == output.device && entry.inode == output.inode;
        });
        return found != m_entries.end() ? &*found : nullptr;
    }

    /// A free entry, counted; when there is none, each in turn is taken over whole.
    Entry* place()
    {
        const auto free = std::ranges::find_if(m_entries, [](const Entry& e) { return !e.used; });
        if (free != m_entries.end()) {
            m_used.fetch_add(1, std::memory_order_release);
            return &*free;
        }
        return &m_entries[m_oldest++ % m_entries.size()];
    }

    std::array<Entry, 8> m_entries{};
    std::atomic<int> m_used{0};
    std::atomic_flag m_busy{};
    std::size_t m_oldest = 0;
};

/// Whether a signal waits for this thread in particular, rather than for the process. Unknown
/// counts as yes, so that nothing is taken from the host.
bool pendingForThisThread(int signal)
{
    const Descriptor status(openDescriptor("/proc/thread-self/status", O_RDONLY));
    std::array<char, 4096> text{};
    const ssize_t size = status ? read(status.get(), text.data(), text.size() - 1) : -1;
    const char* line = size > 0 ? std::strstr(text.data(), "\nSigPnd:") : nullptr;
    if (line == nullptr) {
        return true;
    }
    const unsigned long long pending = std::strtoull(line + std::strlen("\nSigPnd:"), nullptr, 16);
    return ((pending >> (signal - 1)) & 1U) != 0;
}

/// Blocks SIGPIPE while it lives, and takes back the one that a write of its owner raised. That
/// one waits for this thread, and merges with one that the host already had waiting for the
/// thread, which is then the host's to keep; one waiting for the process stays apart, and stays.
class BrokenPipeGuard {
public:
    BrokenPipeGuard()
    {
        sigemptyset(&m_brokenPipe);
        sigaddset(&m_brokenPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_brokenPipe, &m_hostMask);
        sigset_t pending;
        sigpending(&pending);
        m_mergesWithHosts = sigismember(&pending, SIGPIPE) == 1 && pendingForThisThread(SIGPIPE);
    }

    ~BrokenPipeGuard()
    {
        if (m_raised && !m_mergesWithHosts) {
            // The thread's own signals are taken before the process's.
            const timespec noWait{};
            sigtimedwait(&m_brokenPipe, nullptr, &noWait);
        }
        pthread_sigmask(SIG_SETMASK, &m_hostMask, nullptr);
    }

    BrokenPipeGuard(const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

    /// After a write that failed with this error.
    void noteFailedWrite(int error) { m_raised = m_raised || error == EPIPE; }

private:
    sigset_t m_brokenPipe{};
    sigset_t m_hostMask{};
    bool m_mergesWithHosts = false;
    bool m_raised = false;
};

struct PipeFill {
    int size;   ///< What the pipe holds at most.
    int queued; ///< What waits in it for the reader.
};

std::optional<PipeFill> fillOf(int descriptor)
{
    PipeFill fill{.size = fcntl(descriptor, F_GETPIPE_SZ), .queued = 0};
    if (fill.size <= 0 || ioctl(descriptor, FIONREAD, &fill.queued) != 0) {
        return std::nullopt;
    }
    return fill;
}

/// What the pipe takes whole, at the least. A write that does not fit into the room left in the
/// last page begins a new one, so each page and the next hold more than a page between them,
/// except where the reader has taken from the first: the queue fills at most twice as many pages
/// as it would fill if they were full, and one more.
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

/// Whether a line of that size may begin in the pipe now.
bool mayBegin(const LogOutput& output, std::size_t size)
{
    // A write of up to PIPE_BUF bytes goes into a pipe whole or not at all; a longer one can be
    // cut wherever the pipe is full.
    if (!isPipe(output.way) || size <= PIPE_BUF) {
        return true;
    }
    const std::optional<PipeFill> fill = fillOf(output.descriptor);
    return !fill || std::cmp_less_equal(size, sureRoomOf(*fill)) ||
           (std::cmp_greater(size, fill->size) && fill->queued == 0);
}

ssize_t putSome(const LogOutput& output, std::string_view text)
{
    switch (output.way) {
    case Way::Socket:
        return send(output.descriptor, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case Way::HostsPipe: {
        iovec part{.iov_base = const_cast<char*>(text.data()), .iov_len = text.size()};
        return pwritev2(output.descriptor, &part, 1, -1, RWF_NOWAIT);
    }
    default:
        return write(output.descriptor, text.data(), text.size());
    }
}

/// Whether the reader of an output that stalled has taken data since.
bool readerTookData(const LogOutput& output, const Trouble& trouble)
{
    if (isPipe(output.way)) {
        // An empty pipe can only have been emptied by its reader.
        const std::optional<PipeFill> fill = fillOf(output.descriptor);
        return fill && (fill->queued < trouble.queuedAtStall || fill->queued == 0);
    }
    // It stalled without room, which only a reader makes.
    pollfd room{.fd = output.descriptor, .events = POLLOUT, .revents = 0};
    return poll(&room, 1, 0) > 0;
}

/// About a second from the last sign that the reader takes data: a write that went in, or, in a
/// pipe, less waiting in it than before.
class Patience {
public:
    explicit Patience(const LogOutput& output) : m_output(output) {}

    void progressed() { m_deadline = Clock::now() + kPatience; }

    /// Gives the reader a moment. False once it has taken nothing for the whole patience.
    bool await()
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now());
        const int glance = static_cast<int>(std::clamp(left, decltype(left){0}, kGlance).count());
        pollfd room{.fd = m_output.descriptor, .events = POLLOUT, .revents = 0};
        if (poll(&room, 1, 0) == 0) {
            poll(&room, 1, glance);
        } else if (glance > 0) {
            // Room that the line cannot use: only time will tell.
            std::this_thread::sleep_for(std::chrono::milliseconds(glance));
        }
        if (isPipe(m_output.way)) {
            const std::optional<PipeFill> fill = fillOf(m_output.descriptor);
            if (fill && m_queued && fill->queued < *m_queued) {
                progressed();
            }
            m_queued = fill ? std::optional(fill->queued) : std::nullopt;
        }
        return Clock::now() < m_deadline;
    }

    int queued() const { return m_queued.value_or(0); }

private:
    const LogOutput& m_output;
    Clock::time_point m_deadline = Clock::now() + kPatience;
    std::optional<int> m_queued;
};

struct Delivery {
    std::size_t written = 0;
    bool stalled = false;
    int queued = 0; ///< In a pipe that stalled.
};

/// Writes until the text is in, the reader has taken nothing for the whole patience, or the
/// output fails. A line begins only where it may; once begun, it goes on.
Delivery deliverPatiently(const LogOutput& output, std::string_view text, BrokenPipeGuard* guard)
{
    Delivery delivery;
    Patience patience(output);
    while (delivery.written < text.size()) {
        const ssize_t put = delivery.written > 0 || mayBegin(output, text.size())
                                ? putSome(output, text.substr(delivery.written))
                                : (errno = EAGAIN, -1);
        if (put > 0) {
            delivery.written += static_cast<std::size_t>(put);
            patience.progressed();
        } else if (put == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (guard != nullptr) {
                guard->noteFailedWrite(put == 0 ? 0 : errno);
            }
            break;
        } else if (errno == EAGAIN && !patience.await()) {
            delivery.stalled = true;
            delivery.queued = patience.queued();
            break;
        }
    }
    return delivery;
}

/// A file takes all there is room for at once.
Delivery deliverToFile(const LogOutput& output, std::string_view text)
{
    Delivery delivery;
    while (delivery.written < text.size()) {
        const ssize_t put = putSome(output, text.substr(delivery.written));
        if (put > 0) {
            delivery.written += static_cast<std::size_t>(put);
        } else if (put == 0 || errno != EINTR) {
            break;
        }
    }
    return delivery;
}

Delivery deliver(const LogOutput& output, std::string_view text)
{
    if (output.way == Way::Regular) {
        return deliverToFile(output, text);
    }
    if (!isPipe(output.way)) {
        return deliverPatiently(output, text, nullptr); // No SIGPIPE can arise there.
    }
    BrokenPipeGuard guard;
    return deliverPatiently(output, text, &guard);
}

} // namespace

std::optional<Way> wayOf(mode_t kind)
{
    if (S_ISREG(kind) || S_ISBLK(kind)) {
        return Way::Regular;
    }
    if (S_ISFIFO(kind)) {
        return Way::Pipe;
    }
    if (S_ISCHR(kind)) {
        return Way::Device;
    }
    if (S_ISSOCK(kind)) {
        return Way::Socket;
    }
    return std::nullopt;
}

bool pipesTakeWritesThatDoNotWait()
{
    // Known of the system once tried, on a pipe of the module's own, and never on the host's.
    static const bool kTake = [] {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        const Descriptor reader(aboveStandardStreams(ends[0]));
        const Descriptor writer(aboveStandardStreams(ends[1]));
        char byte = '\n';
        iovec part{.iov_base = &byte, .iov_len = 1};
        return reader && writer && pwritev2(writer.get(), &part, 1, -1, RWF_NOWAIT) == 1;
    }();
    return kTake;
}

bool writeLine(const LogOutput& output, std::string_view line)
try {
    Trouble trouble = Troubles::instance().of(output);
    if (trouble.stalled) {
        if (!readerTookData(output, trouble)) {
            return false;
        }
        trouble.stalled = false;
    }
    // Only a line that owes a line end is copied, so that a traced call costs no more allocations.
    const std::string owed = trouble.owesLineEnd ? std::string("\n").append(line) : std::string();
    const std::string_view text = owed.empty() ? line : owed;
    const Delivery delivery = deliver(output, text);
    const bool whole = delivery.written == text.size();
    if (delivery.written > 0) {
        trouble.owesLineEnd = !whole;
    }
    trouble.stalled = delivery.stalled;
    trouble.queuedAtStall = delivery.queued;
    Troubles::instance().set(output, trouble);
    return whole;
} catch (const std::bad_alloc&) {
    return false;
}

bool appendLine(int descriptor, std::string_view line)
{
    ssize_t put = -1;
    if (Troubles::instance().none()) {
        // With O_APPEND the line goes to the end whatever the offset. Anything that cannot be
        // written at an offset, a pipe among them, refuses at once: nothing is written, and no
        // reader can have gone in between, which would raise SIGPIPE.
        put = pwrite(descriptor, line.data(), line.size(), 0);
        if (std::cmp_equal(put, line.size())) {
            return true;
        }
        if (put < 0 && errno != ESPIPE && errno != EINTR) {
            return false;
        }
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        return false;
    }
    const std::optional<Way> way = wayOf(status.st_mode);
    const LogOutput output{descriptor, way.value_or(Way::Regular), status.st_dev, status.st_ino};
    if (put > 0) {
        // A full disk took only part of it.
        Troubles::instance().set(output, {.owesLineEnd = true});
        return false;
    }
    return way && writeLine(output, line);
}

} // namespace torvik
