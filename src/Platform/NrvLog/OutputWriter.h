#pragma once

#include <optional>
#include <string_view>

#include <sys/stat.h>

namespace torvik {

/// How bytes go into an output without ever waiting for its reader.
enum class Way {
    /// A regular file or a block device: no reader to wait for, and no SIGPIPE.
    Regular,
    /// A pipe or FIFO through a description of the module's own that does not block.
    Pipe,
    /// A pipe or FIFO through the host's blocking description, each write told not to wait
    /// (RWF_NOWAIT), so that the description keeps the host's flags. Only a description that
    /// pipe() made takes that; one opened by a name, a FIFO's or /proc/self/fd's, refuses it, and
    /// the output is then written the next way.
    HostsPipe,
    /// A pipe or FIFO opened afresh from /proc/self/fd/2 for each line, without waiting, so that
    /// lines share pages as through pipe(). Where that open is refused, for want of /proc or of
    /// the right to open another user's FIFO, the output is written the next way.
    ReopenedPipe,
    /// A pipe or FIFO through the host's blocking description, the line first written into a pipe
    /// of the module's own and then spliced across without waiting. Each line takes slots of the
    /// pipe of its own.
    SplicedPipe,
    /// A terminal or another device through a description of the module's own that does not
    /// block.
    Device,
    /// Standard error's terminal or device, opened afresh for each line as for ReopenedPipe, or,
    /// for the controlling terminal, from /dev/tty. A terminal that the host can no longer use,
    /// or a terminal's master side, is not opened, and its lines are lost.
    HostsDevice,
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

/// How the host's standard error is written, by the kind of its file.
std::optional<Way> hostsWayOf(mode_t kind);

/// Writes a line of the module's log into the output. What the writer remembers of an output from
/// one line to the next is one state, Flowing or Stalled, with the way it is written:
///  - Flowing, the writer waits for the reader. A wait begins a second of real time unless one is
///    running, and at its end the reader is judged by what it took while this process waited for
///    it: at least 512 bytes for each second of waiting, or the output stalls, as it does once the
///    reader has taken nothing for a second of waiting. So a reader that
///    keeps that pace holds a line as long as it takes, and gets every line whole and in order,
///    while one that stops or trickles costs a wait of about a second once. What other processes,
///    threads or the host write meanwhile never counts against the reader.
///  - Stalled, nothing waits: a line goes only as far as it goes at once, and the rest is lost.
///    Each second the writer looks at what the reader took since the last look, as far as this
///    process can see it, and once that is at least the least pace of the way for every second,
///    the output flows again.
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
