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

/// The span of real time over which a reader is judged. The lines of the routed calls are written
/// under the semaphore that lets one call at a time through on the whole machine, so every call of
/// every program waits while the writer waits; only the load and unload banners and the polls of a
/// blocking wait for a slot event are written outside it.
constexpr Clock::duration kSecond = std::chrono::seconds(1);

/// What a reader must take in a second in which the writer waits for it, or count as stopped: half
/// of what a steady reader of 1 KiB a second takes, so that such a reader of a pipe never falls
/// short.
constexpr std::size_t kLeastTaken = 512;

/// The longest single wait for the reader. Poll wakes the writer only when a pipe has a whole page
/// free, and sees none of what a reader takes from within a page, so the writer looks again soon.
constexpr std::chrono::milliseconds kGlance{5};

/// What differs between the ways of writing, but for how a line goes in (Channel::put).
struct WayRow {
    /// Whether the output is a pipe: one that takes a write of up to PIPE_BUF bytes whole or not at
    /// all, and in which what the reader took is seen in what waits (FIONREAD), rather than only in
    /// what went in.
    bool isPipe;
    /// What a reader must be seen to take in each second for a stalled output to flow again. A
    /// terminal makes room in steps of up to about 4 KiB, even for a slow reader, so one step is
    /// no proof there.
    std::size_t keptUp;
    /// The signal that a write of this way could raise: SIGPIPE for a pipe without a reader, and
    /// SIGTTOU for a terminal written from the background where it has TOSTOP set. It is held back
    /// for the write; a terminal then takes the line as it would from the foreground.
    int signal;
};

constexpr WayRow rowOf(Way way)
{
    switch (way) {
    case Way::Pipe:
    case Way::HostsPipe:
    case Way::SplicedPipe:
        return {.isPipe = true, .keptUp = kLeastTaken, .signal = SIGPIPE};
    case Way::Device:
        return {.isPipe = false, .keptUp = std::size_t{8} << 10, .signal = SIGTTOU};
    case Way::Socket:
        return {.isPipe = false, .keptUp = kLeastTaken, .signal = 0};
    case Way::Regular:
        break;
    }
    return {.isPipe = false, .keptUp = 0, .signal = 0};
}

/// What waits in a pipe for its reader; 0 where that cannot be seen.
int queuedIn(int descriptor)
{
    int queued = 0;
    return ioctl(descriptor, FIONREAD, &queued) == 0 ? queued : 0;
}

/// A second of real time in which the reader is judged: when it began, what waited in the output
/// then, where that can be seen, and what went in since.
struct Second {
    Clock::time_point began;
    int queued = 0;
    std::size_t put = 0;

    static Second beginning(const LogOutput& output, Clock::time_point now)
    {
        return {.began = now,
                .queued = rowOf(output.way).isPipe ? queuedIn(output.descriptor) : 0,
                .put = 0};
    }

    bool isOver(Clock::time_point now) const { return now - began >= kSecond; }

    std::size_t taken(const LogOutput& output) const
    {
        if (!rowOf(output.way).isPipe) {
            return put;
        }
        const long left = queuedIn(output.descriptor);
        return static_cast<std::size_t>(std::max(queued + static_cast<long>(put) - left, 0L));
    }
};

enum class Phase : std::uint8_t {
    Flowing, ///< The writer waits for the reader, a second at a time.
    Stalled, ///< The reader fell short: nothing waits until it has shown that it keeps up.
};

/// What this process remembers of an output from one line to the next. The clock is the steady
/// one, read only while the state is other than the plain one.
struct State {
    Phase phase = Phase::Flowing;
    /// Flowing: the second that a wait began, until it is over. Stalled: the second that began at
    /// the stall or at the last look.
    std::optional<Second> second;
    bool owesLineEnd = false;
    /// The host's description of the pipe refuses RWF_NOWAIT, as one opened by a name does.
    bool refusesNoWait = false;

    bool isPlain() const
    {
        return phase == Phase::Flowing && !second && !owesLineEnd && !refusesNoWait;
    }

    /// What the passing of time does before a line. A Flowing second that is over is forgotten:
    /// a wait that begins later begins a new one. A Stalled one that is over is judged.
    void advance(const LogOutput& output, Clock::time_point now)
    {
        if (!second || !second->isOver(now)) {
            return;
        }
        if (phase == Phase::Stalled) {
            const std::chrono::duration<double> span = now - second->began;
            if (static_cast<double>(second->taken(output)) <
                static_cast<double>(rowOf(output.way).keptUp) * span.count()) {
                second = Second::beginning(output, now);
                return;
            }
            phase = Phase::Flowing;
        }
        second.reset();
    }

    /// After the writer has waited a moment for the reader. False once the output has stalled.
    bool judgeWait(const LogOutput& output, Clock::time_point now)
    {
        if (!second->isOver(now)) {
            return true;
        }
        if (second->taken(output) < kLeastTaken) {
            phase = Phase::Stalled;
        }
        second = Second::beginning(output, now);
        return phase == Phase::Flowing;
    }
};

/// The states of the outputs that are not plain, each found by the file that it is, exactly: the
/// host may put another file in place of standard error, and a FIFO may have two names. Any thread
/// may log, so the table has a lock, held for a few instructions only; a fork frees it in the
/// child, where the thread that held it does not exist.
class Outputs {
public:
    static Outputs& instance()
    {
        static Outputs outputs;
        return outputs;
    }

    /// Whether no regular file owes a line end, so that a line may go straight in.
    bool noFileOwesLineEnd() const { return m_filesOwing.load(std::memory_order_acquire) == 0; }

    State of(const LogOutput& output)
    {
        if (m_used.load(std::memory_order_acquire) == 0) {
            return {}; // The usual case costs no lock.
        }
        const Hold hold(*this);
        const Entry* entry = find(output);
        return entry != nullptr ? entry->state : State{};
    }

    void set(const LogOutput& output, const State& state)
    {
        if (state.isPlain() && m_used.load(std::memory_order_acquire) == 0) {
            return;
        }
        const Hold hold(*this);
        Entry* entry = find(output);
        if (entry == nullptr && !state.isPlain()) {
            entry = place();
        }
        if (entry != nullptr) {
            *entry = {.used = !state.isPlain(),
                      .isFile = output.way == Way::Regular,
                      .device = output.device,
                      .inode = output.inode,
                      .state = state};
        }
        recount();
    }

private:
    struct Entry {
        bool used = false;
        bool isFile = false;
        dev_t device = 0;
        ino_t inode = 0;
        State state;
    };

    class Hold {
    public:
        explicit Hold(Outputs& outputs) : m_outputs(outputs)
        {
            while (m_outputs.m_busy.test_and_set(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
        }
        ~Hold() { m_outputs.m_busy.clear(std::memory_order_release); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        Outputs& m_outputs;
    };

    Outputs()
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

    /// A free entry; when there is none, each in turn is taken over whole.
    Entry* place()
    {
        const auto free = std::ranges::find_if(m_entries, [](const Entry& e) { return !e.used; });
        return free != m_entries.end() ? &*free : &m_entries[m_oldest++ % m_entries.size()];
    }

    void recount()
    {
        const auto used = std::ranges::count_if(m_entries, &Entry::used);
        const auto owing = std::ranges::count_if(m_entries, [](const Entry& entry) {
            return entry.used && entry.isFile && entry.state.owesLineEnd;
        });
        m_used.store(static_cast<int>(used), std::memory_order_release);
        m_filesOwing.store(static_cast<int>(owing), std::memory_order_release);
    }

    std::array<Entry, 8> m_entries{};
    std::atomic<int> m_used{0};
    std::atomic<int> m_filesOwing{0};
    std::atomic_flag m_busy{};
    std::size_t m_oldest = 0;
};

/// Holds back, while it lives, the signal that a write of the way could raise. A SIGPIPE that a
/// write raised waits for this thread, and is taken back; it merges with one that the host already
/// had waiting for the thread, which the guard then gives back, while one waiting for the process
/// stays apart, and stays. A terminal raises no SIGTTOU while it is held back.
class HeldSignal {
public:
    explicit HeldSignal(Way way) : m_signal(rowOf(way).signal)
    {
        if (m_signal == 0) {
            return;
        }
        sigemptyset(&m_held);
        sigaddset(&m_held, m_signal);
        pthread_sigmask(SIG_BLOCK, &m_held, &m_hostMask);
        m_hostsWaits = m_signal == SIGPIPE && brokenPipeWaits();
    }

    ~HeldSignal()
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

    HeldSignal(const HeldSignal&) = delete;
    HeldSignal& operator=(const HeldSignal&) = delete;

    /// After a write that failed with this error.
    void noteFailedWrite(int error)
    {
        m_raised = m_raised || (m_signal == SIGPIPE && error == EPIPE);
    }

private:
    /// Whether a SIGPIPE waits, for this thread or for the process.
    static bool brokenPipeWaits()
    {
        sigset_t pending;
        return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }

    int m_signal;
    sigset_t m_held{};
    sigset_t m_hostMask{};
    bool m_hostsWaits = false;
    bool m_raised = false;
};

/// How one line goes into the output, piece by piece, without waiting.
class Channel {
public:
    Channel(const LogOutput& output, bool refusesNoWait) : m_output(output)
    {
        if (refusesNoWait && m_output.way == Way::HostsPipe) {
            m_output.way = Way::SplicedPipe;
        }
    }

    const LogOutput& output() const { return m_output; }

    /// Whether the host's description refused RWF_NOWAIT during this line.
    bool refused() const { return m_refused; }

    /// Puts what goes in at once of the text, as write(2) answers.
    ssize_t put(std::string_view text)
    {
        switch (m_output.way) {
        case Way::Socket:
            return send(m_output.descriptor, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        case Way::HostsPipe: {
            iovec part{.iov_base = const_cast<char*>(text.data()), .iov_len = text.size()};
            const ssize_t put = pwritev2(m_output.descriptor, &part, 1, -1, RWF_NOWAIT);
            if (put >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) {
                return put;
            }
            // Refused before anything was written: nothing else has changed.
            m_refused = true;
            m_output.way = Way::SplicedPipe;
            return splice(text);
        }
        case Way::SplicedPipe:
            return splice(text);
        default:
            return write(m_output.descriptor, text.data(), text.size());
        }
    }

private:
    /// The text goes into a pipe of the module's own, and from there into the output, both without
    /// waiting. What the output did not take yet stays in that pipe, and is the start of the text
    /// that comes next.
    ssize_t splice(std::string_view text)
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
        const ssize_t moved = ::splice(m_ownRead.get(), nullptr, m_output.descriptor, nullptr,
                                       m_held, SPLICE_F_NONBLOCK);
        if (moved > 0) {
            m_held -= static_cast<std::size_t>(moved);
        }
        return moved;
    }

    LogOutput m_output;
    bool m_refused = false;
    Descriptor m_ownRead{-1};
    Descriptor m_ownWrite{-1};
    std::size_t m_held = 0;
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

/// What the pipe takes whole, at the least, where each write fills pages of its own or shares them
/// with the one before. A write that does not fit into the room left in the last page begins a new
/// one, so each page and the next hold more than a page between them, except where the reader has
/// taken from the first: the queue fills at most twice as many pages as it would fill if they were
/// full, and one more. Pieces that were spliced in share no page, so this can say too much there.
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

/// Whether a line of that size may begin in the output now. A write of up to PIPE_BUF bytes goes
/// into a pipe whole or not at all; a longer one can be cut wherever the pipe is full, so it begins
/// only where the pipe can surely take it, or is empty; when stalled, only where it is empty.
bool mayBegin(const LogOutput& output, Phase phase, std::size_t size)
{
    if (!rowOf(output.way).isPipe || size <= PIPE_BUF) {
        return true;
    }
    const std::optional<PipeFill> fill = fillOf(output.descriptor);
    if (!fill) {
        return phase == Phase::Flowing;
    }
    if (fill->queued == 0) {
        return true;
    }
    return phase == Phase::Flowing && std::cmp_less_equal(size, sureRoomOf(*fill)) &&
           std::cmp_less_equal(size, fill->size);
}

/// Gives the reader a moment, as the state allows. False once the output has stalled.
bool awaitReader(const LogOutput& output, State& state)
{
    Clock::time_point now = Clock::now();
    if (!state.second || state.second->isOver(now)) {
        state.second = Second::beginning(output, now);
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(state.second->began + kSecond - now);
    const int glance = static_cast<int>(std::clamp(left, decltype(left){1}, kGlance).count());
    pollfd room{.fd = output.descriptor, .events = POLLOUT, .revents = 0};
    if (poll(&room, 1, 0) == 0) {
        poll(&room, 1, glance);
    } else {
        // Room that the line cannot use: only time will tell.
        std::this_thread::sleep_for(std::chrono::milliseconds(glance));
    }
    now = Clock::now();
    return state.judgeWait(output, now);
}

/// Writes until the text is in, the output stalls or fails, or, when stalled, until it takes no
/// more at once. Answers how much went in.
std::size_t deliver(Channel& channel, State& state, HeldSignal& held, std::string_view text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const bool begins = written > 0 || mayBegin(channel.output(), state.phase, text.size());
        const ssize_t put = begins ? channel.put(text.substr(written)) : (errno = EAGAIN, -1);
        const int error = put < 0 ? errno : 0;
        if (put > 0) {
            written += static_cast<std::size_t>(put);
            if (state.second) {
                state.second->put += static_cast<std::size_t>(put);
            }
        } else if (error == EINTR) {
            continue;
        } else if (error != EAGAIN) {
            held.noteFailedWrite(error);
            break;
        } else if (state.phase == Phase::Stalled || !awaitReader(channel.output(), state)) {
            break;
        }
    }
    return written;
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

bool writeLine(const LogOutput& output, std::string_view line)
try {
    // Look up the output's state, and let the time since the last line act on it.
    State state = Outputs::instance().of(output);
    if (!state.isPlain()) {
        state.advance(output, Clock::now());
    }
    // Only a line that owes a line end is copied, so that a traced call costs no more allocations.
    const std::string owed = state.owesLineEnd ? std::string("\n").append(line) : std::string();
    const std::string_view text = owed.empty() ? line : owed;
    // A file takes all that it has room for, and raises no signal.
    std::size_t written = 0;
    bool refused = false;
    if (output.way == Way::Regular) {
        written = writeAsMuch(output.descriptor, text);
    } else {
        HeldSignal held(output.way);
        Channel channel(output, state.refusesNoWait);
        written = deliver(channel, state, held, text);
        refused = channel.refused();
    }
    // Record what became of the line.
    state.refusesNoWait = state.refusesNoWait || refused;
    if (written > 0) {
        state.owesLineEnd = written < text.size();
    }
    Outputs::instance().set(output, state);
    return written == text.size();
} catch (const std::bad_alloc&) {
    return false;
}

bool appendLine(int descriptor, std::string_view line)
{
    ssize_t put = -1;
    if (Outputs::instance().noFileOwesLineEnd()) {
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
        State owing;
        owing.owesLineEnd = true;
        Outputs::instance().set(output, owing);
        return false;
    }
    return way && writeLine(output, line);
}

} // namespace torvik
