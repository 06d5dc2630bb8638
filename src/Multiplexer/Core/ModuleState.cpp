#include "Multiplexer/Core/ModuleState.h"

#include "Multiplexer/Core/Semaphores.h"
#include "Platform/TimeAPI/TimeAPI.h"

#include <pthread.h>

std::atomic<std::uint16_t> g_bUnloaded;
std::atomic<bool> bIsMultiThreadActivated;

namespace torvik {

std::atomic<bool> g_bIsInitializedUserSide;
std::atomic<bool> g_bIsInitialized;

namespace {

// A call counts itself and then reads g_bUnloaded; the unload work sets g_bUnloaded and then reads
// this count. So at least one of the two sees the other.
std::atomic<unsigned> g_activeCalls;

} // namespace

ActiveCall::ActiveCall() noexcept
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_cancelState);
    ++g_activeCalls;
}

ActiveCall::~ActiveCall()
{
    --g_activeCalls;
    pthread_setcancelstate(m_cancelState, nullptr);
}

bool ActiveCall::refused() const noexcept
{
    return g_bUnloaded != 0 || thisThreadIsInRoutedCall();
}

void ActiveCall::pause(int milliseconds) const
{
    pthread_setcancelstate(m_cancelState, nullptr);
    SYS_MilliSleep(milliseconds);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

bool ActiveCall::anyRunning() noexcept
{
    return g_activeCalls != 0;
}

} // namespace torvik
