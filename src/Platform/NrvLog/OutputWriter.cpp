#include "Platform/NrvLog/OutputWriter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <new>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace torvik {
namespace {

using Clock = std::chrono::steady_clock;

/// How long an output may take nothing before it counts as stalled. Log lines are written under
/// the semaphore that lets one call at a time through on the whole machine, so every call of every
/// program waits as long, once.
constexpr Clock::duration kPatience = std::chrono::seconds(1);

/// Blocks SIGPIPE while it lives, and swallows the one that a write of its owner raised, unless the
/// host had one pending already: the two merge into one, and that one is the host's.
class BrokenPipeGuard {
public:
    BrokenPipeGuard()
    {
        sigemptyset(&m_brokenPipe);
        sigaddset(&m_brokenPipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_brokenPipe, &m_hostMask);
        sigset_t pending;
        sigpending(&pending);
        m_hostPending = sigismember(&pending, SIGPIPE) == 1;
    }

    ~BrokenPipeGuard()
    {
        if (m_raised && !m_hostPending) {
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
    bool m_hostPending = false;
    bool m_raised = false;
};

/// What this process knows of one output. It is found by the file that the output is rather than by
/// a name, because the host may put another file in place of standard error, and a FIFO may have
/// two names. Atomic, since any thread may log, and without a lock that a fork could leave taken.
struct OutputState {
    std::atomic<std::uint64_t> identity{0};
    std::atomic<bool> stalled{false};
    std::atomic<bool> owesLineEnd{false};
};

/// Entries are claimed from the front and never given back, so a known output stands before the
/// first free entry. Past the last, a newcomer takes an old one's place and its history.
OutputState& stateOf(const struct stat& status)
{
    constexpr std::uint64_t kSpread = 0x9E3779B97F4A7C15;
    static std::array<OutputState, 8> states;
    const std::uint64_t identity = (std::uint64_t{status.st_dev} * kSpread ^ status.st_ino) | 1;
    for (OutputState& state : states) {
        std::uint64_t found = state.identity.load();
        if (found == identity ||
            (found == 0 &&
             (state.identity.compare_exchange_strong(found, identity) || found == identity))) {
            return state;
        }
    }
    OutputState& reused = states[identity % states.size()];
    reused.identity = identity;
    reused.stalled = false;
    reused.owesLineEnd = false;
    return reused;
}

int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

/// False when the deadline passes first. An error ends the wait too: the write then reports it.
bool awaitRoom(int descriptor, Clock::time_point deadline)
{
    pollfd room{.fd = descriptor, .events = POLLOUT, .revents = 0};
    int ready = 0;
    while ((ready = poll(&room, 1, millisecondsUntil(deadline))) < 0 && errno == EINTR) {
    }
    return ready != 0;
}

ssize_t putSome(const OutputChannel& output, std::string_view text)
{
    // A blocking pipe takes so much without waiting whenever poll sees room.
    const std::size_t size =
        output.blocks ? std::min<std::size_t>(text.size(), PIPE_BUF) : text.size();
    return output.isSocket ? send(output.descriptor, text.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)
                           : write(output.descriptor, text.data(), size);
}

struct Delivery {
    std::size_t written = 0;
    bool stalled = false; ///< The output took nothing for the whole patience.
};

/// Writes first and waits only when the output is full, so that the room left in a pipe's last
/// page is used too. A descriptor that would block is asked first.
Delivery deliver(const OutputChannel& output, std::string_view text, Clock::duration patience,
                 BrokenPipeGuard& guard)
{
    Delivery delivery;
    Clock::time_point deadline = Clock::now() + patience;
    while (delivery.written < text.size() && !delivery.stalled) {
        if (output.blocks && !awaitRoom(output.descriptor, deadline)) {
            delivery.stalled = true;
            break;
        }
        const ssize_t put = putSome(output, text.substr(delivery.written));
        if (put > 0) {
            delivery.written += static_cast<std::size_t>(put);
            deadline = Clock::now() + patience;
        } else if (put == 0 || (errno != EAGAIN && errno != EINTR)) {
            guard.noteFailedWrite(put == 0 ? 0 : errno);
            break;
        } else if (errno == EAGAIN) {
            // Poll may see room that the write then misses; the deadline bounds that too.
            delivery.stalled = !awaitRoom(output.descriptor, deadline) || Clock::now() >= deadline;
        }
    }
    return delivery;
}

} // namespace

bool writeLine(const OutputChannel& output, std::string_view line)
try {
    OutputState& state = stateOf(output.status);
    // Only a line that owes a line end is copied, so that a traced call costs no more allocations.
    const std::string owed = state.owesLineEnd ? std::string("\n").append(line) : std::string();
    const std::string_view text = owed.empty() ? line : owed;
    Delivery delivery;
    {
        BrokenPipeGuard guard;
        delivery =
            deliver(output, text, state.stalled ? Clock::duration::zero() : kPatience, guard);
    }
    const bool whole = delivery.written == text.size();
    if (delivery.written > 0) {
        state.owesLineEnd = !whole;
    }
    if (delivery.stalled || whole) {
        state.stalled = delivery.stalled;
    }
    return whole;
} catch (const std::bad_alloc&) {
    return false;
}

} // namespace torvik
