#pragma once

#include <optional>
#include <string_view>

#include <sys/stat.h>

namespace torvik {

/// How bytes go into an output without ever waiting for its reader.
enum class Way {
    /// A regular file or a block device: no reader to wait for, and no SIGPIPE.
    Regular,
    /// A pipe or FIFO through a description that does not block.
    Pipe,
    /// A pipe or FIFO through the host's blocking description, each write told not to wait
    /// (RWF_NOWAIT), so that the description keeps the host's flags. Only a description that
    /// pipe() made takes that; one opened by a name, a FIFO's or /proc/self/fd's, refuses it, and
    /// the output is then remembered as one to splice into.
    HostsPipe,
    /// A pipe or FIFO through the host's blocking description, the line first written into a pipe
    /// of the module's own and then spliced across without waiting. The module's pipe lives for
    /// that line only.
    SplicedPipe,
    /// A terminal or another device through a description that does not block.
    Device,
    /// Sent to with MSG_DONTWAIT and MSG_NOSIGNAL, whatever the flags.
    Socket,
};

/// A descriptor of an output, what file it is, and how it is written.
struct LogOutput {
    int descriptor;
    Way way;
    dev_t device; ///< With the inode, what tells one output from another.
    ino_t inode;
};

/// How a description of the module's own that does not block is written, by the kind of its
/// file; nothing for a kind that no line goes to.
std::optional<Way> wayOf(mode_t kind);

/// Writes a line of the module's log into the output. What the writer remembers of an output from
/// one line to the next is one state, Flowing or Stalled, judged by what the reader took in a
/// second of real time:
///  - Flowing, the writer waits for the reader. A wait begins a second unless one is running; at
///    its end a reader that took at least 512 bytes in it begins another, and one that took less
///    stalls the output. So a reader that keeps that pace holds a line as long as it takes, and
///    gets every line whole and in order, while one that stops or trickles costs a wait of about a
///    second once.
///  - Stalled, nothing waits: a line goes only as far as it goes at once, and the rest is lost.
///    Each second the writer looks at what the reader took since the last look, and once that is
///    at least the least pace of the way for every second, the output flows again.
/// A pipe takes a line of up to PIPE_BUF bytes whole or not at all, and a longer one begins only
/// where the pipe can surely take it whole, or, when stalled, is empty; elsewhere a line that was
/// cut short is followed by a line end before anything else. The host neither dies of SIGPIPE nor
/// gets one of its own twice, nor is stopped by SIGTTOU as it writes to its terminal from the
/// background. False when the line did not go in whole.
bool writeLine(const LogOutput& output, std::string_view line);

/// Writes a line into a description of the module's own that appends and does not block, as
/// writeLine does, but into a regular file with no more asked of the system than that one write.
bool appendLine(int descriptor, std::string_view line);

} // namespace torvik
