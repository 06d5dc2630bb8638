/*
 * Puts the process to sleep, reads the wall clock and calculates with pairs of seconds and
 * microseconds, keeping no state between calls. Adding and subtracting carry at most once, so they
 * rely on normalised arguments and then give normalised results.
 */
#include "Platform/TimeAPI/TimeAPI.h"

#include <ctime>

#include <sys/time.h>

namespace {

constexpr std::int32_t kMicrosecondsPerSecond = 1'000'000;

} // namespace

int SYS_MilliSleep(int milliseconds)
{
    // 2500 becomes 2 s and 500,000,000 ns. A negative time leaves at least one negative field,
    // which nanosleep rejects.
    const timespec duration{.tv_sec = milliseconds / 1000,
                            .tv_nsec = milliseconds % 1000 * 1'000'000L};
    return nanosleep(&duration, nullptr);
}

SysTimeValue SYS_GetTickCount()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return {now.tv_sec, static_cast<std::int32_t>(now.tv_usec)};
}

int SYS_GetTime(std::uint64_t* seconds, std::uint32_t* milliseconds)
{
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) {
        return -1;
    }
    if (seconds != nullptr) {
        *seconds = static_cast<std::uint64_t>(now.tv_sec);
    }
    // Only the part within the second, 0 to 999, not a total.
    if (milliseconds != nullptr) {
        *milliseconds = static_cast<std::uint32_t>(now.tv_usec / 1000);
    }
    return 0;
}

SysTimeValue SYS_TimeAdd(SysTimeValue a, SysTimeValue b)
{
    SysTimeValue sum{a.seconds + b.seconds, a.microseconds + b.microseconds};
    // Two normalised parts add up to at most 1,999,998, so one carry is enough.
    if (sum.microseconds >= kMicrosecondsPerSecond) {
        sum.microseconds -= kMicrosecondsPerSecond;
        ++sum.seconds;
    }
    return sum;
}

SysTimeValue SYS_TimeSub(SysTimeValue a, SysTimeValue b)
{
    SysTimeValue difference{a.seconds - b.seconds, a.microseconds - b.microseconds};
    // {5, 200000} - {3, 700000} gives {2, -500000} and, after the borrow, {1, 500000}. Below zero
    // only the seconds are negative: {0, 0} - {0, 1} is {-1, 999999}.
    if (difference.microseconds < 0) {
        difference.microseconds += kMicrosecondsPerSecond;
        --difference.seconds;
    }
    return difference;
}

std::int64_t SYS_GetMilliSec(SysTimeValue value)
{
    return value.seconds * 1000 + value.microseconds / 1000;
}

SysTimeValue SYS_SetMilliSec(std::int64_t milliseconds)
{
    return {milliseconds / 1000, static_cast<std::int32_t>(milliseconds % 1000 * 1000)};
}

int SYS_TimeCompare(SysTimeValue a, SysTimeValue b)
{
    if (a.seconds != b.seconds) {
        return a.seconds > b.seconds ? 1 : -1;
    }
    if (a.microseconds != b.microseconds) {
        return a.microseconds > b.microseconds ? 1 : -1;
    }
    return 0;
}
