#pragma once

#include <string_view>

#include <sys/stat.h>

namespace torvik {

/// A descriptor of an output, and how bytes go into it without waiting.
struct OutputChannel {
    int descriptor;
    struct stat status; ///< Of the descriptor: it tells the outputs apart.
    bool isSocket;      ///< Sent to with MSG_DONTWAIT, since its flags are the host's.
    bool blocks;        ///< Waits in a write that finds no room: written after poll, a little.
};

/// Writes a line of the module's log into the output. A reader that keeps reading, however slowly,
/// gets every line whole and in order. One that takes nothing for about a second is given up once;
/// from then on a line is dropped unless the output takes it at once, until one goes in whole. A
/// line that was cut short is followed by a line end before anything else goes to that output. A
/// regular file is written as a whole. The host neither dies of SIGPIPE nor loses its own pending
/// one. False when the line did not go in whole.
bool writeLine(const OutputChannel& output, std::string_view line);

} // namespace torvik
