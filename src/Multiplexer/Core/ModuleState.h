#pragma once

#include "Platform/Export.h"

#include <atomic>
#include <cstdint>

extern "C" {
/// Set when the unload begins. No call runs from then on.
TORVIK_EXPORT extern std::atomic<std::uint16_t> g_bUnloaded;
/// "MultiThreading" is 1: operations hold the multi-thread lock.
TORVIK_EXPORT extern std::atomic<bool> bIsMultiThreadActivated;
}

namespace torvik {

/// The application has called C_Initialize and not yet C_Finalize.
extern std::atomic<bool> g_bIsInitializedUserSide;
/// The libraries are loaded and initialised.
extern std::atomic<bool> g_bIsInitialized;

/// The exported variables that this copy of the module sees are those of another copy of its file,
/// which the program links or loaded globally before this one. This copy then leaves them alone: it
/// does no load or unload work and refuses every call.
bool isSecondCopy() noexcept;

/// A thread's stay inside the module; every entry point begins with one. It keeps the unload work
/// from freeing what the call uses, and puts off the thread's cancellation, which would otherwise
/// strike with machine-wide locks held.
class ActiveCall {
public:
    ActiveCall() noexcept;
    ~ActiveCall();
    ActiveCall(const ActiveCall&) = delete;
    ActiveCall& operator=(const ActiveCall&) = delete;

    /// The call must answer CKR_FUNCTION_FAILED and touch nothing: the module is unloading, it is
    /// a second copy, or a library is calling back into it and would wait for its own caller for
    /// ever.
    bool refused() const noexcept;

    /// Sleeps, and may be cancelled meanwhile. The caller holds no lock.
    void pause(int milliseconds) const;

    static bool anyRunning() noexcept;

private:
    int m_cancelState = 0;
};

} // namespace torvik
