#include "Multiplexer/Trace/CommandTimers.h"

SysTimeValue tBC, tEC, tTC;
SysTimeValue tBG, tEG;
constinit std::atomic<bool> g_bIsStart = false;

namespace torvik {
namespace {

constexpr std::int64_t kMillisecondsPerSecond = 1000;

// A reader that overlaps a writer may pair the seconds of one stamp with the microseconds of
// another. That spoils one figure in one record, which is not worth a lock in every call.

SysTimeValue load(SysTimeValue& timer)
{
    return {std::atomic_ref(timer.seconds).load(std::memory_order_relaxed),
            std::atomic_ref(timer.microseconds).load(std::memory_order_relaxed)};
}

void store(SysTimeValue& timer, SysTimeValue value)
{
    std::atomic_ref(timer.seconds).store(value.seconds, std::memory_order_relaxed);
    std::atomic_ref(timer.microseconds).store(value.microseconds, std::memory_order_relaxed);
}

SysTimeValue elapsed(SysTimeValue& start, SysTimeValue& end)
{
    return SYS_TimeSub(load(end), load(start));
}

} // namespace

void startCommand() noexcept
{
    stamp(tBC);
    g_bIsStart.store(true, std::memory_order_release);
}

void stopCommand() noexcept
{
    if (!g_bIsStart) {
        return;
    }
    stamp(tEC);
    store(tTC, SYS_TimeAdd(load(tTC), elapsed(tBC, tEC)));
    g_bIsStart.store(false, std::memory_order_release);
}

void stamp(SysTimeValue& timer) noexcept
{
    store(timer, SYS_GetTickCount());
}

std::int64_t lastCommandMilliseconds() noexcept
{
    return SYS_GetMilliSec(elapsed(tBC, tEC));
}

std::int64_t totalCommandSeconds() noexcept
{
    return SYS_GetMilliSec(load(tTC)) / kMillisecondsPerSecond;
}

std::int64_t libraryLifetimeSeconds() noexcept
{
    // A lifetime that never began would otherwise count from 1970.
    if (load(tBG).seconds == 0) {
        return 0;
    }
    return SYS_GetMilliSec(elapsed(tBG, tEG)) / kMillisecondsPerSecond;
}

} // namespace torvik
