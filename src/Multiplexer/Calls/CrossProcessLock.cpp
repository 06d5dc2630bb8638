#include "Multiplexer/Core/CriticalSections.h"
#include "Multiplexer/Core/Initialisation.h"
#include "Multiplexer/Core/ModuleState.h"
#include "Multiplexer/Core/Ruva2Std.h"
#include "Multiplexer/Core/SlotTable.h"
#include "Multiplexer/Trace/CommandTimers.h"
#include "Multiplexer/Trace/Record.h"

#include <bitset>
#include <utility>

using namespace torvik;

namespace {

constexpr const char* kName = "C_NRV_LockUnlock";

/// A hold on a semaphore that may outlast the call. Unless the call keeps or releases it, the
/// process ends up holding what it held before.
class Hold {
public:
    explicit Hold(SysSemaphoreHandle semaphore) : m_semaphore(semaphore) {}
    ~Hold() { m_takenOver ? keep() : release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    bool wait() { return m_held = WAIT_SEMAPHORE2(kName, m_semaphore) == 0; }

    /// Uses the hold that an earlier call has kept, if there is one.
    bool takeOver() { return m_held = m_takenOver = takeOverKeptHold(m_semaphore); }

    void keep()
    {
        if (std::exchange(m_held, false)) {
            keepHold(m_semaphore);
        }
    }

    void release()
    {
        if (std::exchange(m_held, false)) {
            KILL_SEMAPHORE2(kName, m_semaphore);
        }
    }

private:
    SysSemaphoreHandle m_semaphore;
    bool m_held = false;
    bool m_takenOver = false;
};

CK_C_NRV_LockUnlock lockOf(LibraryNumber library)
{
    return findFunction<CK_C_NRV_LockUnlock>(library, kName);
}

using LibrarySet = std::bitset<kMaxLibraries + 1>;

/// Passes a flag on to libraries whose answers do not count. False when one of them has thrown.
bool tellLibraries(CK_FLAGS flags, LibrarySet libraries = ~LibrarySet())
{
    const CThreadLocker keepLoaded(g_librariesCriticalSection);
    bool allReturned = true;
    for (LibraryNumber library = 1; library <= PkcsCount; ++library) {
        if (const auto lockUnlock = libraries[library] ? lockOf(library) : nullptr) {
            try {
                lockUnlock(flags, 0);
            } catch (...) {
                allReturned = false;
            }
        }
    }
    return allReturned;
}

/// One call, with the name under which its flag is traced.
struct Request {
    CK_FLAGS flags;
    const char* flagName;
    CK_ULONG ulTimeout;

    void entryRecord(LibraryNumber library = kNone) const
    {
        trace({kName, library}, "-->\n   Flag  = %s,\n   Timeout    = %ld ms\n", flagName,
              ulTimeout);
    }

    /// The library's answer; kNone when it has no lock of its own.
    CK_RV ask(LibraryNumber library) const
    {
        entryRecord(library);
        const auto lockUnlock = lockOf(library);
        if (lockUnlock == nullptr) {
            trace({kName, library, CKR_FUNCTION_NOT_SUPPORTED},
                  "C_NRV_LockUnlock function not found in Library %ld: Skipping it !", library);
            return kNone;
        }
        const CK_RV rv = lockUnlock(flags, 0);
        trace({kName, library, rv}, kNoOutput);
        return rv;
    }
};

CK_RV leave(CK_RV rv)
{
    trace({kName, kNone, rv}, kNoOutput);
    return rv;
}

CK_RV failAfterException()
{
    trace({kName}, "### C_NRV_LockUnlock FAILED\n");
    return CKR_FUNCTION_FAILED;
}

/// Locks all libraries or none.
CK_RV lockLibraries(const Request& request)
{
    LibrarySet accepted;
    CK_RV refusal = CKR_OK;
    try {
        for (LibraryNumber library = 1; library <= PkcsCount; ++library) {
            const CK_RV rv = request.ask(library);
            accepted[library] = rv == CKR_OK;
            refusal = rv != CKR_OK && rv != kNone ? rv : refusal;
        }
    } catch (...) {
        tellLibraries(NRV_PKCS_UNLOCK, accepted);
        throw;
    }
    if (refusal != CKR_OK) {
        tellLibraries(NRV_PKCS_UNLOCK, accepted);
    }
    return refusal;
}

/// How both guarded locks begin: with the status guard, and only while nobody has the main lock.
CK_RV beginLock(Hold& guard, Hold& rules)
{
    if (!guard.wait()) {
        return CKR_GENERAL_ERROR;
    }
    if (lockStatus() == LockStatus::Locked) {
        guard.release();
        return leave(CKR_MUTEX_NOT_LOCKED);
    }
    return rules.wait() ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV lock(const Request& request)
{
    Hold guard(semaphore_pkcs_shm_lock_status);
    Hold rules(semaphore_pkcs_rules);
    Hold tracker(semaphore_pkcs_tracker);
    if (const CK_RV rv = beginLock(guard, rules); rv != CKR_OK) {
        return rv;
    }
    if (!tracker.wait()) {
        return CKR_GENERAL_ERROR;
    }
    startCommand();
    request.entryRecord();
    const CK_RV rv = lockLibraries(request);
    stopCommand();
    if (leave(rv) == CKR_OK) {
        setLockStatus(LockStatus::Locked);
        rules.keep();
        tracker.keep();
    }
    return rv;
}

CK_RV unlock(const Request& request)
{
    // Anyone but the holder waits for the tracker semaphore without the guard, which the holder
    // needs to let it go. That is safe, as the status only changes under the tracker semaphore.
    Hold guard(semaphore_pkcs_shm_lock_status);
    Hold tracker(semaphore_pkcs_tracker);
    const bool isHolder = isHoldKept(semaphore_pkcs_tracker) && lockStatus() == LockStatus::Locked;
    if (isHolder && !guard.wait()) {
        return CKR_GENERAL_ERROR;
    }
    if (!tracker.takeOver()) {
        guard.release();
        if (!tracker.wait()) {
            return CKR_GENERAL_ERROR;
        }
    }
    startCommand();
    request.entryRecord();
    const bool locked = lockStatus() != LockStatus::Free;
    CK_RV rv = locked ? CKR_OK : CKR_FUNCTION_FAILED;
    for (LibraryNumber library = 1; locked && library <= PkcsCount; ++library) {
        const CK_RV answer = request.ask(library);
        rv = answer != kNone ? answer : rv;
    }
    stopCommand();
    if (leave(rv) == CKR_OK) {
        // Once the status is free, another thread may keep a rules lock of its own.
        Hold rules(semaphore_pkcs_rules);
        rules.takeOver();
        setLockStatus(LockStatus::Free);
        // The holder may have changed the tokens.
        rebuildSlots();
        tracker.release();
        rules.release();
    }
    return rv;
}

CK_RV lockRules(const Request& request)
{
    Hold guard(semaphore_pkcs_shm_lock_status);
    Hold rules(semaphore_pkcs_rules);
    if (const CK_RV rv = beginLock(guard, rules); rv != CKR_OK) {
        return rv;
    }
    rules.keep();
    request.entryRecord();
    return leave(CKR_OK);
}

CK_RV unlockRules(const Request& request)
{
    Hold rules(semaphore_pkcs_rules);
    rules.takeOver();
    rules.release();
    request.entryRecord();
    return leave(CKR_OK);
}

CK_RV simpleLock()
{
    Hold rules(semaphore_pkcs_rules);
    Hold tracker(semaphore_pkcs_tracker);
    Hold slotEvents(semaphore_pkcs_tracker_slot_event);
    if (!rules.wait() || !tracker.wait()) {
        return CKR_GENERAL_ERROR;
    }
    startCommand();
    if (!slotEvents.wait()) {
        return CKR_GENERAL_ERROR;
    }
    trace({kName}, "-->\n   Flag  = NRV_PKCS_SIMPLE_LOCK\n");
    if (!tellLibraries(NRV_PKCS_SIMPLE_LOCK)) {
        tellLibraries(NRV_PKCS_SIMPLE_UNLOCK);
        return failAfterException();
    }
    rules.keep();
    tracker.keep();
    slotEvents.keep();
    return CKR_OK;
}

CK_RV simpleUnlock()
{
    releaseKeptHolds(kName);
    trace({kName}, "-->\n   Flag  = NRV_PKCS_SIMPLE_UNLOCK\n");
    return tellLibraries(NRV_PKCS_SIMPLE_UNLOCK) ? CKR_OK : failAfterException();
}

CK_RV dispatch(CK_FLAGS flags, CK_ULONG ulTimeout)
{
    switch (flags) {
    case NRV_PKCS_LOCK:
        return lock({flags, "NRV_PKCS_LOCK", ulTimeout});
    case NRV_PKCS_UNLOCK:
        return unlock({flags, "NRV_PKCS_UNLOCK", ulTimeout});
    case NRV_PKCS_LOCK_RULES:
        return lockRules({flags, "NRV_PKCS_LOCK_RULES", ulTimeout});
    case NRV_PKCS_UNLOCK_RULES:
        return unlockRules({flags, "NRV_PKCS_UNLOCK_RULES", ulTimeout});
    case NRV_PKCS_SIMPLE_LOCK:
        return simpleLock();
    case NRV_PKCS_SIMPLE_UNLOCK:
        return simpleUnlock();
    default:
        Request{flags, recordText("Unknown Flag (0x%.8lX)", flags).c_str(), ulTimeout}
            .entryRecord();
        return leave(CKR_FUNCTION_FAILED);
    }
}

} // namespace

CK_RV C_NRV_LockUnlock(CK_FLAGS flags, CK_ULONG ulTimeout)
{
    const ActiveCall active;
    if (active.refused()) {
        return CKR_FUNCTION_FAILED;
    }
    // Another thread's C_Finalize ends the initialisation and then waits for the tracker semaphore.
    // Were the holder refused now, every process on the machine would wait with it for ever.
    const bool holderUnlocks = (flags == NRV_PKCS_UNLOCK || flags == NRV_PKCS_SIMPLE_UNLOCK) &&
                               isHoldKept(semaphore_pkcs_tracker);
    CK_RV rv = holderUnlocks ? CKR_OK : ensureInitialized(kName);
    if (rv != CKR_OK) {
        return rv;
    }
    try {
        rv = dispatch(flags, ulTimeout);
    } catch (...) {
        rv = failAfterException();
    }
    traceResult(kName, rv);
    return rv;
}
