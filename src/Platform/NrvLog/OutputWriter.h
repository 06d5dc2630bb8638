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
    /// pipe() made takes that; one opened by a name, a FIFO's or /proc/self/fd's, refuses it.
    HostsPipe,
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

/// What became of a line.
enum class Written {
    Whole,
    /// Not at all or only in part.
    Lost,
    /// Not at all, because the description refused a write that does not wait: the line must go
    /// another way.
    Refused,
};

/// How a description of the module's own that does not block is written, by the kind of its
/// file; nothing for a kind that no line goes to.
std::optional<Way> wayOf(mode_t kind);

/// Whether this system lets a write into a pipe through a blocking description refuse to wait,
/// as HostsPipe needs.
bool pipesTakeWritesThatDoNotWait();

/// Writes a line of the module's log into the output, and never waits for its reader for longer
/// than about a second in a row:
///  - While the reader takes at least 512 bytes in each second that the writer waits for it, the
///    writer waits, so a steady reader of 1 KiB a second or more gets every line whole and in
///    order.
///  - A reader that takes less in a second stalls the output in this process. From then on lines
///    are dropped at once, without waiting, until the reader has caught up: until a pipe can
///    surely take the next line whole, or a terminal or socket takes a whole line at once. So a
///    reader that stops or trickles costs each process about a second once.
///  - A line begins in a pipe only once the pipe can take it whole, unless it is longer than the
///    pipe, when it begins only in an empty pipe; only lines of up to PIPE_BUF bytes are sure to
///    stay whole where other processes write into the same pipe. Elsewhere, a line that was cut
///    short is followed by a line end before this process writes anything else to the output.
///  - The host neither dies of SIGPIPE nor gets one of its own twice.
Written writeLine(const LogOutput& output, std::string_view line);

/// Writes a line into a description of the module's own that appends and does not block, as
/// writeLine does, but into a regular file with no more asked of the system than that one write.
bool appendLine(int descriptor, std::string_view line);

} // namespace torvik
