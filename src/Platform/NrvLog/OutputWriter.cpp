#include "Platform/NrvLog/OutputWriter.h"

#include "Platform/NrvLog/OutputWays.h"

#include "Platform/File.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace torvik {
namespace {

using Clock = std::chrono::steady_clock;

/// The span of real time over which a reader is judged. The lines of the routed calls are written
/// under the semaphore that lets one call at a time through on the whole machine, so every call of
/// every program waits while the writer waits; only the load and unload banners and the polls of a
/// blocking wait for a slot event are written outside it.
constexpr Clock::duration kSecond = std::chrono::seconds(1);

/// The longest single wait for the reader. Poll wakes the writer only when a pipe has a whole page
/// free, and sees none of what a reader takes from within a page, so the writer looks again soon.
constexpr std::chrono::milliseconds kGlance{5};

using Seconds = std::chrono::duration<double>;

/// A second of real time in which the reader is judged: when it began, how long this process
/// waited for the reader in it, and what the reader was seen to take meanwhile.
struct Second {
    Clock::time_point began;
    Clock::duration waited{};
    std::size_t taken = 0;

    bool isOver(Clock::time_point now) const { return now - began >= kSecond; }
};

enum class Phase : std::uint8_t {
    Flowing, ///< The writer waits for the reader, a second at a time.
    Stalled, ///< The reader fell short: nothing waits until it has shown that it keeps up.
};

/// What this process remembers of an output from one line to the next, and the events that move
/// it. The clock is the steady one, read only while the state is other than the plain one.
class State {
public:
    explicit State(Way way) : m_way(way) {}

    Way way() const { return m_way; }
    bool isFlowing() const { return m_phase == Phase::Flowing; }
    bool owesLineEnd() const { return m_owesLineEnd; }

    /// Whether it is what an output that has never been written has.
    bool isPlainFor(Way way) const
    {
        return m_phase == Phase::Flowing && !m_second && !m_owesLineEnd && m_way == way;
    }

    /// Before a line, with what waits in the pipe now where that can be seen. A Flowing second
    /// that is over is forgotten: a wait that begins later begins a new one. Stalled, what the
    /// reader took since this process's last line counts, and a second that is over is judged.
    void beforeLine(Clock::time_point now, std::optional<int> queued)
    {
        if (!m_second) {
            return;
        }
        if (m_phase == Phase::Flowing) {
            if (m_second->isOver(now)) {
                m_second.reset();
            }
            return;
        }
        if (queued) {
            m_second->taken += static_cast<std::size_t>(std::max(m_mark - *queued, 0));
        }
        if (!m_second->isOver(now)) {
            return;
        }
        const Seconds span = now - m_second->began;
        if (static_cast<double>(m_second->taken) <
            static_cast<double>(rowOf(m_way).keptUp) * span.count()) {
            begin(now);
        } else {
            m_phase = Phase::Flowing;
            m_second.reset();
        }
    }

    /// As a wait for the reader begins.
    void waitBegins(Clock::time_point now)
    {
        if (!m_second || m_second->isOver(now)) {
            begin(now);
        }
        if (!m_idleSince) {
            m_idleSince = now;
        }
    }

    /// When the wait is judged next: at the end of its second, or where the reader has taken
    /// nothing for a second of it.
    Clock::time_point waitEnds(Clock::time_point now) const
    {
        if (!m_second) {
            return now;
        }
        const Clock::time_point secondEnds = m_second->began + kSecond;
        return m_idleSince ? std::min(secondEnds, *m_idleSince + kSecond) : secondEnds;
    }

    /// After a wait of that length, in which the reader was seen to take so much, with what waits
    /// in the pipe after it. False once the output has stalled.
    bool waited(Clock::time_point now, Clock::duration length, std::size_t taken,
                std::optional<int> queued)
    {
        m_second->waited += length;
        m_second->taken += taken;
        if (taken > 0) {
            m_idleSince = now;
        }
        // A reader that stops within a second in which it kept pace still costs one second only.
        const bool stopped = now - m_idleSince.value_or(now) >= kSecond;
        if (!stopped && !m_second->isOver(now)) {
            return true;
        }
        if (stopped ||
            static_cast<double>(m_second->taken) <
                static_cast<double>(rowOf(m_way).leastTaken) * Seconds(m_second->waited).count()) {
            m_phase = Phase::Stalled;
            m_mark = queued.value_or(0);
            m_idleSince.reset();
        }
        begin(now);
        return m_phase == Phase::Flowing;
    }

    /// What went in of a line, the first piece after a wait with `afterWait`. Where what waits
    /// cannot be seen, what went in is what the reader made room for.
    void put(std::size_t bytes, bool afterWait)
    {
        m_idleSince.reset(); // The wait, if any, is over.
        if (m_second && !rowOf(m_way).seesQueue && (afterWait || m_phase == Phase::Stalled)) {
            m_second->taken += bytes;
        }
    }

    /// After a line, in the way it took, with what waited in the pipe before it where it began
    /// stalled, and how much of the text went in.
    void afterLine(Way way, std::optional<int> queuedBefore, std::size_t written, bool whole)
    {
        m_way = way;
        m_idleSince.reset();
        if (queuedBefore) {
            m_mark = *queuedBefore + static_cast<int>(written);
        }
        if (written > 0) {
            m_owesLineEnd = !whole;
        }
    }

    /// A regular file that took part of a line.
    void owesLineEndAfterPart() { m_owesLineEnd = true; }

private:
    /// Where every second begins: at a wait unless one is running, after a second of waiting,
    /// at a stall, and at each look while stalled.
    void begin(Clock::time_point now) { m_second = Second{.began = now}; }

    Way m_way;
    Phase m_phase = Phase::Flowing;
    /// Flowing: the second that a wait began, until it is over. Stalled: the second that began at
    /// the stall or at the last look.
    std::optional<Second> m_second;
    /// Flowing, in a wait: since when the reader was last seen to take anything, or the wait began.
    std::optional<Clock::time_point> m_idleSince;
    /// Stalled: what waited in the pipe after this process's last line.
    int m_mark = 0;
    bool m_owesLineEnd = false;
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
            return State(output.way); // The usual case costs no lock.
        }
        const Hold hold(*this);
        const Entry* entry = find(output);
        return entry != nullptr ? entry->state : State(output.way);
    }

    void set(const LogOutput& output, const State& state)
    {
        const bool plain = state.isPlainFor(output.way);
        if (plain && m_used.load(std::memory_order_acquire) == 0) {
            return;
        }
        const Hold hold(*this);
        Entry* entry = find(output);
        if (entry == nullptr && !plain) {
            entry = place();
        }
        if (entry != nullptr) {
            *entry = {.used = !plain,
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
        State state{Way::Regular};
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
            return entry.used && entry.isFile && entry.state.owesLineEnd();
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

/// Gives the reader a moment, as the state allows. False once the output has stalled.
bool awaitReader(const Channel& channel, State& state)
{
    const Clock::time_point start = Clock::now();
    state.waitBegins(start);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(state.waitEnds(start) - start);
    const int glance = static_cast<int>(std::clamp(left, decltype(left){1}, kGlance).count());
    const std::optional<int> before = channel.queued();
    pollfd room{.fd = channel.descriptor(), .events = POLLOUT, .revents = 0};
    if (poll(&room, 1, 0) == 0) {
        poll(&room, 1, glance);
    } else {
        // Room that the line cannot use: only time will tell.
        std::this_thread::sleep_for(std::chrono::milliseconds(glance));
    }
    const std::optional<int> after = channel.queued();
    const Clock::time_point end = Clock::now();
    const std::size_t taken =
        before && after ? static_cast<std::size_t>(std::max(*before - *after, 0)) : 0;
    return state.waited(end, end - start, taken, after);
}

/// Writes until the text is in, the output stalls or fails, or, when stalled, until it takes no
/// more at once. Answers how much went in.
std::size_t deliver(Channel& channel, State& state, HeldSignal& held, std::string_view text)
{
    std::size_t written = 0;
    bool afterWait = false;
    while (written < text.size()) {
        const bool begins = written > 0 || channel.mayBegin(text.size(), state.isFlowing());
        const ssize_t put = begins ? channel.put(text.substr(written)) : (errno = EAGAIN, -1);
        const int error = put < 0 ? errno : 0;
        if (put > 0) {
            written += static_cast<std::size_t>(put);
            state.put(static_cast<std::size_t>(put), afterWait);
            afterWait = false;
        } else if (error == EINTR) {
            continue;
        } else if (error != EAGAIN) {
            held.noteFailedWrite(error);
            break;
        } else if (!state.isFlowing() || !awaitReader(channel, state)) {
            break;
        } else {
            afterWait = true;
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

std::optional<Way> hostsWayOf(mode_t kind)
{
    const std::optional<Way> way = wayOf(kind);
    if (way == Way::Pipe) {
        return Way::HostsPipe;
    }
    return way == Way::Device ? std::optional(Way::HostsDevice) : way;
}

bool writeLine(const LogOutput& output, std::string_view line)
try {
    State state = Outputs::instance().of(output);
    // Only a line that owes a line end is copied, so that a traced call costs no more allocations.
    const std::string owed = state.owesLineEnd() ? std::string("\n").append(line) : std::string();
    const std::string_view text = owed.empty() ? line : owed;
    // A file takes all that it has room for, and raises no signal.
    if (output.way == Way::Regular) {
        const std::size_t written = writeAsMuch(output.descriptor, text);
        state.afterLine(Way::Regular, std::nullopt, written, written == text.size());
        Outputs::instance().set(output, state);
        return written == text.size();
    }
    HeldSignal held(state.way());
    Channel channel(output, state.way());
    if (!channel) {
        return false;
    }
    // Let the time since the last line act on the state.
    const std::optional<int> queued = state.isFlowing() ? std::nullopt : channel.queued();
    if (!state.isPlainFor(output.way)) {
        state.beforeLine(Clock::now(), queued);
    }
    const bool beganStalled = !state.isFlowing();
    const std::size_t written = deliver(channel, state, held, text);
    state.afterLine(channel.way(), beganStalled ? queued : std::nullopt, written,
                    written == text.size());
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
        State owing(output.way);
        owing.owesLineEndAfterPart();
        Outputs::instance().set(output, owing);
        return false;
    }
    return way && writeLine(output, line);
}

} // namespace torvik
