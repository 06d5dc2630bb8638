#include "Multiplexer/Core/BlockingWaits.h"

#include "Multiplexer/Core/CriticalSections.h"
#include "Multiplexer/Core/ModuleState.h"

std::atomic<bool> g_bContinueWaitSlotEvent;
std::atomic<bool> g_bIsWaitForSlotEventRunning;

namespace torvik {
namespace {

unsigned g_runningWaits;

} // namespace

BlockingWait::BlockingWait()
{
    const CThreadLocker lock(g_globalCriticalSection);
    ++g_runningWaits;
    g_bContinueWaitSlotEvent = true;
    g_bIsWaitForSlotEventRunning = true;
}

BlockingWait::~BlockingWait()
{
    const CThreadLocker lock(g_globalCriticalSection);
    g_bIsWaitForSlotEventRunning = --g_runningWaits != 0;
}

bool BlockingWait::stopped()
{
    // The unload work takes no semaphore, so a wait can begin after it has cleared the flag.
    return !g_bContinueWaitSlotEvent || g_bUnloaded != 0;
}

void BlockingWait::forgetAll()
{
    g_runningWaits = 0;
    g_bIsWaitForSlotEventRunning = false;
}

} // namespace torvik
