#pragma once

#include "Platform/File.h"
#include "Platform/NrvLog/OutputWriter.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace torvik {

/// How a piece of a line goes in, without waiting.
enum class Put : std::uint8_t {
    Write,  ///< write(2) into a description that does not block.
    NoWait, ///< pwritev2 with RWF_NOWAIT into the host's blocking description.
    Splice, ///< Through a pipe of the module's own, spliced across with SPLICE_F_NONBLOCK.
    Send,   ///< send(2) with MSG_DONTWAIT and MSG_NOSIGNAL.
};

/// What differs between the ways of writing an output, each way one row.
struct WayRow {
    /// What a reader must take for each second in which the writer waits for it, or count as
    /// stopped.
    std::size_t leastTaken;
    /// What a reader must be seen to take in each second for a stalled output to flow again. A
    /// terminal makes room in steps of up to about 4 KiB even for a slow reader, and a stream
    /// socket a message at a time, so one step is no proof there.
    std::size_t keptUp;
    /// The way to take where the description refuses this one, before anything is written.
    std::optional<Way> fallback;
    /// The signal that a write of this way could raise: SIGPIPE for a pipe without a reader, and
    /// SIGTTOU for a terminal written from the background where it has TOSTOP set.
    int signal;
    Put put;
    /// Each line goes through a description of the module's own, opened for that line from
    /// /proc/self/fd/2, or for a terminal from /dev/tty, and closed after it.
    bool reopens;
    /// A pipe: it takes a write of up to PIPE_BUF bytes whole or not at all, and what its reader
    /// took is seen in what waits in it (FIONREAD). Elsewhere it is seen only in what goes in.
    bool seesQueue;
    /// Each line takes slots of the pipe of its own rather than sharing pages, so that a line
    /// longer than PIPE_BUF begins only in an empty pipe.
    bool takesSlots;
};

WayRow rowOf(Way way);

/// How one line goes into an output, piece by piece, without waiting. A way that the description
/// refuses gives way to its fallback within the line.
class Channel {
public:
    Channel(const LogOutput& output, Way way);

    /// False where the line cannot go in at all, such as a FIFO that has no reader.
    explicit operator bool() const { return descriptor() >= 0; }

    Way way() const { return m_way; }

    /// The descriptor to wait on.
    int descriptor() const { return m_own ? m_own.get() : m_output.descriptor; }

    /// What waits in the pipe for its reader; nothing where that cannot be seen.
    std::optional<int> queued() const;

    /// Whether a line of that size may begin in the output now.
    bool mayBegin(std::size_t size, bool flowing) const;

    /// Puts what goes in at once of the text, as write(2) answers.
    ssize_t put(std::string_view text);

private:
    /// Takes the way, opening the line's own description where the way wants one.
    void take(Way way);
    ssize_t splice(std::string_view text);

    LogOutput m_output;
    Way m_way;
    Descriptor m_own{-1};
    Descriptor m_ownRead{-1};
    Descriptor m_ownWrite{-1};
    std::size_t m_held = 0;
};

/// Holds back, while it lives, the signal that a write of the way could raise. A SIGPIPE that a
/// write raised waits for this thread, and is taken back; it merges with one that the host already
/// had waiting for the thread, which the guard then gives back, while one waiting for the process
/// stays apart, and stays. A terminal raises no SIGTTOU while it is held back, and takes the line
/// as it would from the foreground.
class HeldSignal {
public:
    explicit HeldSignal(Way way);
    ~HeldSignal();
    HeldSignal(const HeldSignal&) = delete;
    HeldSignal& operator=(const HeldSignal&) = delete;

    /// After a write that failed with this error.
    void noteFailedWrite(int error);

private:
    int m_signal;
    sigset_t m_held{};
    sigset_t m_hostMask{};
    bool m_hostsWaits = false;
    bool m_raised = false;
};

} // namespace torvik
