#pragma once

#include "Platform/Export.h"
#include "Platform/SemaphoreAPI/SemaphoreAPI.h"

#include <atomic>

/// Holds one named semaphore while it lives, if its wait succeeded.
class TORVIK_EXPORT CSemaphoreLocker {
public:
    CSemaphoreLocker();
    /// Waits at once. The name appears in the semaphore records.
    CSemaphoreLocker(int semaphore, const char* caller);
    ~CSemaphoreLocker();
    CSemaphoreLocker(const CSemaphoreLocker&) = delete;
    CSemaphoreLocker& operator=(const CSemaphoreLocker&) = delete;

    /// Wait for the semaphore and give it back early; 0 or -1.
    int lockSemaphore(const char* caller);
    int killSemaphore(const char* caller);

    bool held() const { return semId != torvik::kNoSemaphore && result == 0; }

private:
    SysSemaphoreHandle semId = torvik::kNoSemaphore;
    char name[256];
    int result = -1;
};

namespace torvik {

// The semaphores that all processes share, in the order in which they may be taken.

/// Guards the lock-status byte while a lock is asked for.
extern SysSemaphoreHandle semaphore_pkcs_shm_lock_status;
/// Held by the calls that search objects or may run the key container rules.
extern SysSemaphoreHandle semaphore_pkcs_rules;
/// Held by every routed call: one at a time on the machine.
extern SysSemaphoreHandle semaphore_pkcs_tracker;
/// Held while libraries are polled for slot events.
extern SysSemaphoreHandle semaphore_pkcs_tracker_slot_event;

/// Set while libraries are being unloaded. Every wait fails meanwhile.
extern std::atomic<bool> bIsAccessLocked;

void openSharedSemaphores();

/// Take and give back a semaphore, with their records; 0 or -1.
int WAIT_SEMAPHORE2(const char* caller, SysSemaphoreHandle semaphore) noexcept;
int KILL_SEMAPHORE2(const char* caller, SysSemaphoreHandle semaphore) noexcept;

/// Whether this thread holds the tracker semaphore through a CSemaphoreLocker.
bool thisThreadIsInRoutedCall() noexcept;

/// A hold that the process keeps between calls, for C_NRV_LockUnlock. Whoever takes it over is the
/// only one who may give it back, so no sequence of calls can raise a semaphore above one.
void keepHold(SysSemaphoreHandle semaphore) noexcept;
bool isHoldKept(SysSemaphoreHandle semaphore) noexcept;
bool takeOverKeptHold(SysSemaphoreHandle semaphore) noexcept;

/// Gives back every kept hold, innermost first.
void releaseKeptHolds(const char* caller) noexcept;

/// For a forked child, which has its parent's memory but none of its holds.
void forgetSemaphoreHolds() noexcept;

} // namespace torvik
