#include "Multiplexer/Core/MultiThreadLock.h"

#include "Multiplexer/Core/CriticalSections.h"
#include "Multiplexer/Core/LibraryTable.h"
#include "Multiplexer/Core/ModuleState.h"
#include "Multiplexer/Core/SessionTable.h"
#include "Multiplexer/Trace/Record.h"
#include "Platform/SemaphoreAPI/SemaphoreAPI.h"
#include "Platform/TimeAPI/TimeAPI.h"

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <utility>

#include <pthread.h>

namespace torvik {
namespace {

/// The application's mutex where there is one, else the semaphore.
struct Lock {
    CK_VOID_PTR pMultiThreadMutex = nullptr;
    CK_C_INITIALIZE_ARGS callbacks{};
    SysSemaphoreHandle semaphore_pkcs_multithread = kNoSemaphore;

    bool isExternal() const { return pMultiThreadMutex != nullptr; }
    bool exists() const { return isExternal() || semaphore_pkcs_multithread != kNoSemaphore; }
    bool isSameAs(const Lock& other) const
    {
        return pMultiThreadMutex == other.pMultiThreadMutex &&
               semaphore_pkcs_multithread == other.semaphore_pkcs_multithread;
    }
};

struct OpenOperation {
    CK_SESSION_HANDLE session;
    Operation operation;
    pthread_t opener;
};

constexpr std::size_t kOperationKinds = std::popcount(static_cast<unsigned>(Operation::All));

// All of this is guarded by g_globalCriticalSection.
constinit Lock g_lock;
/// Also read without the guard, so that calls pay nothing while the lock is free.
std::atomic<bool> g_held;
bool g_beingDestroyed;
unsigned g_waitingCalls;
unsigned g_holdingCalls;
std::array<OpenOperation, kMaxSessions * kOperationKinds> g_operations;
std::size_t g_operationCount;

std::span<OpenOperation> openOperations()
{
    return {g_operations.data(), g_operationCount};
}

/// Notes how a step on the lock went and passes its answer on.
CK_RV noted(const char* function, CK_RV rv, SitedFormat done, SitedFormat failed)
{
    trace({function, kNone, rv == CKR_OK ? kNone : rv, RecordType::Note},
          rv == CKR_OK ? done : failed);
    return rv;
}

CK_RV answerOf(bool done)
{
    return done ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV LockMutexMultiThread(const Lock& lock)
{
    if (lock.isExternal()) {
        return noted(__func__, guarded(lock.callbacks.LockMutex, lock.pMultiThreadMutex),
                     "Externalized mutex locked", "Unable to lock externalized mutex");
    }
    return noted(__func__, answerOf(SYS_SemaphoreLock(lock.semaphore_pkcs_multithread) == 0),
                 "internal mutex locked", "Unable to lock internal mutex");
}

CK_RV UnlockMutexMultiThread(const Lock& lock)
{
    if (lock.isExternal()) {
        return noted(__func__, guarded(lock.callbacks.UnlockMutex, lock.pMultiThreadMutex),
                     "Externalized mutex unlocked", "Unable to unlock externalized mutex");
    }
    return noted(__func__, answerOf(SYS_SemaphoreUnLock(lock.semaphore_pkcs_multithread) == 0),
                 "internal mutex unlocked", "Unable to unlock internal mutex");
}

/// A mutex that would not unlock still counts as held. The next opening call takes it over as it
/// is, rather than wait for it for ever.
CK_RV unlockIfHeld()
{
    const CK_RV rv = g_held ? UnlockMutexMultiThread(g_lock) : CKR_OK;
    g_held = rv != CKR_OK && g_lock.isExternal();
    return rv;
}

bool isUnused()
{
    return g_holdingCalls == 0 && g_operationCount == 0;
}

CK_RV unlockIfUnused()
{
    return isUnused() ? unlockIfHeld() : CKR_OK;
}

/// False when none of them was open.
bool removeOperations(CK_SESSION_HANDLE hSession, Operation operations)
{
    const std::span all = openOperations();
    const auto kept = std::remove_if(all.begin(), all.end(), [&](const OpenOperation& open) {
        return open.session == hSession && (open.operation | operations) == operations;
    });
    g_operationCount = static_cast<std::size_t>(kept - all.begin());
    return kept != all.end();
}

/// Threads that wait for the semaphore do not matter, as it is never really destroyed.
bool isMutexAwaited()
{
    return g_lock.isExternal() && g_waitingCalls != 0;
}

/// Frees the lock whoever holds it. False while waiting threads are still on their way out of it.
bool vacate()
{
    const CThreadLocker guard(g_globalCriticalSection);
    g_beingDestroyed = true;
    g_operationCount = 0;
    return unlockIfHeld() != CKR_OK || !isMutexAwaited();
}

} // namespace

CK_RV CreateMutexMultiThread(const CK_C_INITIALIZE_ARGS* callbacks)
{
    const CThreadLocker guard(g_globalCriticalSection);
    if (callbacks != nullptr) {
        if (g_lock.isExternal()) {
            return CKR_OK;
        }
        CK_VOID_PTR mutex = nullptr;
        const CK_RV rv = guarded(callbacks->CreateMutex, &mutex);
        g_lock.pMultiThreadMutex = rv == CKR_OK ? mutex : nullptr;
        g_lock.callbacks = *callbacks;
        return noted(__func__, rv, "Externalized Mutex created",
                     "Unable to create externalized mutex");
    }
    SysSemaphoreHandle& semaphore = g_lock.semaphore_pkcs_multithread;
    if (!bIsMultiThreadActivated || semaphore != kNoSemaphore) {
        return CKR_OK;
    }
    semaphore = SYS_SemaphoreInit("RUVA2_NRV_MULTIPLEXER_MULTITHREADING");
    return noted(__func__, answerOf(semaphore != kNoSemaphore), "Internal Mutex created",
                 "Unable to create internal mutex");
}

CK_RV DestroyMutexMultiThread()
{
    while (!vacate()) {
        SYS_MilliSleep(1);
    }
    const CThreadLocker guard(g_globalCriticalSection);
    g_beingDestroyed = false;
    if (isMutexAwaited()) {
        return CKR_GENERAL_ERROR;
    }
    CK_RV rv = CKR_OK;
    if (g_lock.isExternal()) {
        rv = noted(__func__, guarded(g_lock.callbacks.DestroyMutex, g_lock.pMultiThreadMutex),
                   "Externalized Mutex destroyed", "Unable to destroy externalized mutex");
    } else if (g_lock.exists()) {
        SYS_SemaphoreDestroy(g_lock.semaphore_pkcs_multithread);
        trace({.name = __func__, .type = RecordType::Note}, "Internal Mutex destroyed");
    }
    if (rv == CKR_OK) {
        g_lock = {};
        g_held = false;
    }
    return rv;
}

CK_RV MultiThreadHold::takeForSession(CK_SESSION_HANDLE hSession)
{
    return take(false, hSession);
}

CK_RV MultiThreadHold::takeForProcess()
{
    return take(true, CK_INVALID_HANDLE);
}

CK_RV MultiThreadHold::take(bool anyHolder, CK_SESSION_HANDLE hSession)
{
    if (!bIsMultiThreadActivated) {
        return CKR_OK;
    }
    const auto isOurs = [&](const OpenOperation& open) {
        return open.session == hSession || pthread_equal(open.opener, pthread_self()) != 0;
    };
    Lock lock;
    {
        const CThreadLocker guard(g_globalCriticalSection);
        if (g_beingDestroyed) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        if (!g_lock.exists()) {
            return CKR_OK;
        }
        if (g_held && (anyHolder || isUnused() || std::ranges::any_of(openOperations(), isOurs))) {
            m_taken = true;
            ++g_holdingCalls;
            return CKR_OK;
        }
        lock = g_lock;
        ++g_waitingCalls;
    }

    const CK_RV rv = LockMutexMultiThread(lock);

    const CThreadLocker guard(g_globalCriticalSection);
    --g_waitingCalls;
    if (rv != CKR_OK) {
        return rv;
    }
    // C_Finalize has come meanwhile, and the lock may have a successor by now.
    if (g_beingDestroyed || !lock.isSameAs(g_lock)) {
        UnlockMutexMultiThread(lock);
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    g_held = true;
    m_taken = true;
    ++g_holdingCalls;
    return CKR_OK;
}

void MultiThreadHold::open(CK_SESSION_HANDLE hSession, Operation operation) const
{
    if (!m_taken || operation == Operation::None) {
        return;
    }
    const CThreadLocker guard(g_globalCriticalSection);
    // A library that accepts a second Init has replaced the first operation.
    removeOperations(hSession, operation);
    if (g_held && g_operationCount < g_operations.size()) {
        g_operations[g_operationCount++] = {hSession, operation, pthread_self()};
    }
}

CK_RV MultiThreadHold::release()
{
    if (!std::exchange(m_taken, false)) {
        return CKR_OK;
    }
    const CThreadLocker guard(g_globalCriticalSection);
    --g_holdingCalls;
    return unlockIfUnused();
}

CK_RV endOperations(CK_SESSION_HANDLE hSession, Operation operations)
{
    if (!g_held) {
        return CKR_OK;
    }
    const CThreadLocker guard(g_globalCriticalSection);
    return removeOperations(hSession, operations) ? unlockIfUnused() : CKR_OK;
}

CK_RV endAllOperations()
{
    const CThreadLocker guard(g_globalCriticalSection);
    g_operationCount = 0;
    return unlockIfUnused();
}

void forgetMultiThreadHolds()
{
    g_beingDestroyed = false;
    g_waitingCalls = 0;
    g_holdingCalls = 0;
    // The child has its own copy of the application's mutex, locked like its parent's, and must
    // still unlock it. The semaphore stays the parent's alone.
    if (!g_lock.isExternal()) {
        g_held = false;
        g_operationCount = 0;
    }
}

} // namespace torvik
