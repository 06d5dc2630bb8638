#pragma once

#include "Platform/Export.h"
#include "Platform/TimeAPI/TimeAPI.h"

#include <atomic>
#include <cstdint>

extern "C" {
/// Start and end of the current command, and the total of all commands.
TORVIK_EXPORT extern SysTimeValue tBC, tEC, tTC;
/// Start and end of the libraries' lifetime.
TORVIK_EXPORT extern SysTimeValue tBG, tEG;
/// Set while a command runs; records carry timings only when it is clear.
TORVIK_EXPORT extern std::atomic<bool> g_bIsStart;
}

namespace torvik {

// Only the holder of the tracker semaphore starts and stops a command, but any thread may read
// the timers for a record, so they are touched only through these functions.

void startCommand() noexcept;
/// Ends the command and adds its time to the total.
void stopCommand() noexcept;

/// Sets tBG or tEG to now.
void stamp(SysTimeValue& timer) noexcept;

std::int64_t lastCommandMilliseconds() noexcept;
std::int64_t totalCommandSeconds() noexcept;
std::int64_t libraryLifetimeSeconds() noexcept;

} // namespace torvik
