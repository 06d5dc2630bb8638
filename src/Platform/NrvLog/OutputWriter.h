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
    /// (RWF_NOWAIT), so that the description keeps the host's flags.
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

/// How a description of the module's own that does not block is written, by the kind of its
/// file; nothing for a kind that no line goes to.
std::optional<Way> wayOf(mode_t kind);

/// Whether this system lets a write into a pipe through a blocking description refuse to wait,
/// as HostsPipe needs.
bool pipesTakeWritesThatDoNotWait();

/// Writes a line of the module's log into the output, and never waits for longer than about a
/// second for it:
///  - A reader that keeps taking data, however slowly, gets every line whole and in order.
///  - One that takes nothing for about a second stalls the output in this process. From then on
///    lines are dropped at once, until the reader is seen to have taken data; so a reader that
///    stops costs each process that second once.
///  - A line begins in a pipe only once the pipe can take it whole, unless it is longer than the
///    pipe; so the lines of several processes never run together there. Elsewhere, a line that was
///    cut short is followed by a line end before this process writes anything else to the output.
///  - The host neither dies of SIGPIPE nor loses or gets twice one of its own.
/// False when the line did not go in whole.
bool writeLine(const LogOutput& output, std::string_view line);

/// Writes a line into a description of the module's own that appends and does not block, as
/// writeLine does, but into a regular file with no more asked of the system than that one write.
bool appendLine(int descriptor, std::string_view line);

} // namespace torvik
