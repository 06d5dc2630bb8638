#include "Multiplexer/Core/ModuleState.h"

#include "Multiplexer/Core/LibraryTable.h"
#include "Multiplexer/Core/Semaphores.h"
#include "Platform/DLLLoader/DLLLoader.h"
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

/// The exported variables are this copy's when it sees its own definitions, or when it defines
/// them before every other library: a program that links the module has copies of those. One of
/// them stands for all, as they are defined together. Kept out of line, as it runs once, so that
/// the test of every call stays a load and a branch.
[[gnu::cold, gnu::noinline]] bool ownsExportedVariables()
{
    return inSameLibrary(&PkcsCount, &g_activeCalls) ||
           isFirstToDefine(&g_activeCalls, "PkcsCount");
}

} // namespace

bool isSecondCopy() noexcept
{
    // The load work asks first, before any call can.
    static const bool second = !ownsExportedVariables();
    return second;
}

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
    return g_bUnloaded != 0 || isSecondCopy() || thisThreadIsInRoutedCall();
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
