#pragma once

#include "Platform/Export.h"

#include <atomic>

extern "C" {
/// Blocking calls of C_WaitForSlotEvent go on while this is set.
TORVIK_EXPORT extern std::atomic<bool> g_bContinueWaitSlotEvent;
/// Set while at least one of them runs in this process.
TORVIK_EXPORT extern std::atomic<bool> g_bIsWaitForSlotEventRunning;
}

namespace torvik {

/// One blocking C_WaitForSlotEvent, which C_Finalize and the unload work stop and wait for. It
/// begins under the tracker semaphore, so that C_Finalize cannot miss it.
class BlockingWait {
public:
    BlockingWait();
    ~BlockingWait();
    BlockingWait(const BlockingWait&) = delete;
    BlockingWait& operator=(const BlockingWait&) = delete;

    static bool stopped();

    /// For a forked child, which has none of its parent's threads.
    static void forgetAll();
};

} // namespace torvik
