#pragma once

#include "Platform/Export.h"

#include <cstdint>

/// A time stamp or a duration. Normalised, its microseconds are 0 to 999999.
struct SysTimeValue {
    std::int64_t seconds;
    std::int32_t microseconds;
};

extern "C" {

/// Sleeps. -1 when the time is negative or a signal ends the sleep early.
TORVIK_EXPORT int SYS_MilliSleep(int milliseconds);

/// The time of day. It jumps when the system's clock is set.
TORVIK_EXPORT SysTimeValue SYS_GetTickCount();

/// Stores the time of day through the pointers that are not null. 0, or -1 when the clock fails.
TORVIK_EXPORT int SYS_GetTime(std::uint64_t* seconds, std::uint32_t* milliseconds);

/// The sum and the difference of two normalised values, normalised.
TORVIK_EXPORT SysTimeValue SYS_TimeAdd(SysTimeValue a, SysTimeValue b);
TORVIK_EXPORT SysTimeValue SYS_TimeSub(SysTimeValue a, SysTimeValue b);

/// Conversions to and from whole milliseconds, rounding toward zero.
TORVIK_EXPORT std::int64_t SYS_GetMilliSec(SysTimeValue value);
TORVIK_EXPORT SysTimeValue SYS_SetMilliSec(std::int64_t milliseconds);

/// 1 when a is later than b, -1 when it is earlier, 0 when they are equal.
TORVIK_EXPORT int SYS_TimeCompare(SysTimeValue a, SysTimeValue b);

} // extern "C"
