#include "Platform/NrvLog/OutputWriter.h"

#include "Platform/File.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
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

/// How long the writer waits for a reader at a time. The lines of the routed calls are written
/// under the semaphore that lets one call at a time through on the whole machine, so every call of
/// every program waits as long; only the load and unload banners and the polls of a blocking wait
/// for a slot event are written outside it.
constexpr Clock::duration kPatience = std::chrono::seconds(1);

/// What a reader must take in each second that the writer waits for it, or count as stopped: half
/// of what a steady reader of 1 KiB a second takes, so that such a reader of a pipe never falls
/// short. A terminal shows what its reader took only as room, in steps of up to about 4 KiB.
constexpr std::size_t kLeastTaken = 512;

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
    bool owesLineEnd = false;
    /// While the reader keeps the writer waiting, from one line to the next: how long the writer
    /// has waited in the present second, and what the reader took meanwhile.
    Clock::duration waited{};
    std::size_t taken = 0;

    bool any() const { return stalled || owesLineEnd || waited != Clock::duration::zero(); }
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

/// Blocks SIGPIPE while it lives, and takes back the one that a write of its owner raised. That
/// one waits for this thread, and merges with one that the host already had waiting for the
/// thread, which the guard then gives back; one waiting for the process stays apart, and stays.
class BrokenPipeGuard {
public:
    BrokenPipeGuard()
    {
        sigemptyset(&m_brokenPipe);
        sigaddset(&m_brokenPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_brokenPipe, &m_hostMask);
        m_hostsWaits = waits();
    }

    ~BrokenPipeGuard()
    {
        if (m_raised) {
            // The thread's own signals are taken before the process's, so this is ours.
            const timespec noWait{};
            sigtimedwait(&m_brokenPipe, nullptr, &noWait);
            if (m_hostsWaits && !waits()) {
                pthread_kill(pthread_self(), SIGPIPE); // The host's had merged with ours.
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_hostMask, nullptr);
    }

    BrokenPipeGuard(const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

    /// After a write that failed with this error.
    void noteFailedWrite(int error) { m_raised = m_raised || error == EPIPE; }

private:
    /// Whether a SIGPIPE waits, for this thread or for the process.
    static bool waits()
    {
        sigset_t pending;
        return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }

    sigset_t m_brokenPipe{};
    sigset_t m_hostMask{};
    bool m_hostsWaits = false;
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

/// Whether the reader of an output that stalled has caught up, so that a line of that size may
/// go: a pipe must be able to take it whole at once, or be empty; a terminal or socket must have
/// room.
bool caughtUp(const LogOutput& output, std::size_t size)
{
    if (isPipe(output.way)) {
        const std::optional<PipeFill> fill = fillOf(output.descriptor);
        return fill && (fill->queued == 0 || std::cmp_less_equal(size, sureRoomOf(*fill)));
    }
    pollfd room{.fd = output.descriptor, .events = POLLOUT, .revents = 0};
    return poll(&room, 1, 0) > 0;
}

/// The writer's patience with a reader, carried from line to line while the reader keeps it
/// waiting. It waits a second at a time, and a second in which the reader took less than
/// kLeastTaken bytes is its last. What the reader took is what went in, and in a pipe, where the
/// reader can take less than a whole page, which no write can use, also what left the pipe.
class Patience {
public:
    Patience(const LogOutput& output, const Trouble& trouble)
        : m_output(output), m_waited(trouble.waited), m_taken(trouble.taken)
    {
    }

    void put(std::size_t bytes)
    {
        if (isPipe(m_output.way)) {
            m_putSinceLook += bytes;
        } else {
            m_taken += bytes;
        }
    }

    /// Gives the reader a moment. False once it has used up the writer's patience.
    bool await()
    {
        const bool pipe = isPipe(m_output.way);
        if (pipe && !m_queued) {
            m_queued = queuedNow();
            m_putSinceLook = 0;
        }
        const auto start = Clock::now();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(kPatience - m_waited);
        const int glance = static_cast<int>(std::clamp(left, decltype(left){1}, kGlance).count());
        pollfd room{.fd = m_output.descriptor, .events = POLLOUT, .revents = 0};
        if (poll(&room, 1, 0) == 0) {
            poll(&room, 1, glance);
        } else {
            // Room that the line cannot use: only time will tell.
            std::this_thread::sleep_for(std::chrono::milliseconds(glance));
        }
        m_waited += Clock::now() - start;
        m_waitedForThisLine = true;
        if (pipe) {
            const std::optional<int> queued = queuedNow();
            if (m_queued && queued) {
                m_taken += static_cast<std::size_t>(
                    std::max<long>(*m_queued + static_cast<long>(m_putSinceLook) - *queued, 0));
            }
            m_queued = queued;
            m_putSinceLook = 0;
        }
        if (m_waited < kPatience) {
            return true;
        }
        const bool keptPace = m_taken >= kLeastTaken;
        m_waited = {};
        m_taken = 0;
        return keptPace;
    }

    /// What the next line starts from: nothing unless this one waited and did not stall.
    void carryInto(Trouble& trouble, bool stalled) const
    {
        const bool carried = m_waitedForThisLine && !stalled;
        trouble.waited = carried ? m_waited : Clock::duration::zero();
        trouble.taken = carried ? m_taken + m_putSinceLook : 0;
    }

private:
    std::optional<int> queuedNow() const
    {
        const std::optional<PipeFill> fill = fillOf(m_output.descriptor);
        return fill ? std::optional(fill->queued) : std::nullopt;
    }

    const LogOutput& m_output;
    Clock::duration m_waited;
    std::size_t m_taken;
    bool m_waitedForThisLine = false;
    std::optional<int> m_queued; ///< In a pipe, at the last look.
    std::size_t m_putSinceLook = 0;
};

struct Delivery {
    std::size_t written = 0;
    bool stalled = false;
    bool refused = false;
};

/// Writes until the text is in, the reader has used up the writer's patience, or the output fails;
/// without `mayWait`, only what goes in at once. A line begins only where it may; once begun, it
/// goes on.
Delivery deliverPatiently(const LogOutput& output, std::string_view text, Trouble& trouble,
                          bool mayWait, BrokenPipeGuard* guard)
{
    Delivery delivery;
    Patience patience(output, trouble);
    while (delivery.written < text.size()) {
        const ssize_t put = delivery.written > 0 || mayBegin(output, text.size())
                                ? putSome(output, text.substr(delivery.written))
                                : (errno = EAGAIN, -1);
        const int error = put < 0 ? errno : 0;
        if (put > 0) {
            delivery.written += static_cast<std::size_t>(put);
            patience.put(static_cast<std::size_t>(put));
        } else if (error == EOPNOTSUPP && output.way == Way::HostsPipe && delivery.written == 0) {
            delivery.refused = true; // Before anything was written: nothing else has changed.
            return delivery;
        } else if (error != EAGAIN && error != EINTR) {
            if (guard != nullptr) {
                guard->noteFailedWrite(error);
            }
            break;
        } else if (error == EAGAIN && (!mayWait || !patience.await())) {
            delivery.stalled = mayWait;
            break;
        }
    }
    patience.carryInto(trouble, delivery.stalled);
    return delivery;
}

Delivery deliver(const LogOutput& output, std::string_view text, Trouble& trouble, bool mayWait)
{
    // A file takes all that it has room for, and no SIGPIPE arises but in a pipe.
    if (output.way == Way::Regular) {
        return {.written = writeAsMuch(output.descriptor, text)};
    }
    if (!isPipe(output.way)) {
        return deliverPatiently(output, text, trouble, mayWait, nullptr);
    }
    BrokenPipeGuard guard;
    return deliverPatiently(output, text, trouble, mayWait, &guard);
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

Written writeLine(const LogOutput& output, std::string_view line)
try {
    Trouble trouble = Troubles::instance().of(output);
    const std::size_t size = line.size() + (trouble.owesLineEnd ? 1 : 0);
    if (trouble.stalled && !caughtUp(output, size)) {
        return Written::Lost;
    }
    // Only a line that owes a line end is copied, so that a traced call costs no more allocations.
    const std::string owed = trouble.owesLineEnd ? std::string("\n").append(line) : std::string();
    const std::string_view text = owed.empty() ? line : owed;
    // A pipe that caught up can take the line; a terminal or socket only shows that it has room
    // for some of it, so there the first line after a stall goes only as far as it goes at once.
    const bool mayWait = !trouble.stalled || isPipe(output.way);
    const Delivery delivery = deliver(output, text, trouble, mayWait);
    if (delivery.refused) {
        return Written::Refused;
    }
    const bool whole = delivery.written == text.size();
    if (delivery.written > 0) {
        trouble.owesLineEnd = !whole;
    }
    trouble.stalled = delivery.stalled || (trouble.stalled && !whole);
    Troubles::instance().set(output, trouble);
    return whole ? Written::Whole : Written::Lost;
} catch (const std::bad_alloc&) {
    return Written::Lost;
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
    return way && writeLine(output, line) == Written::Whole;
}

} // namespace torvik
