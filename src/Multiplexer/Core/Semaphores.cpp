#include "Multiplexer/Core/Semaphores.h"

#include "Multiplexer/Core/CriticalSections.h"
#include "Multiplexer/Trace/Record.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace torvik {

SysSemaphoreHandle semaphore_pkcs_shm_lock_status = kNoSemaphore;
SysSemaphoreHandle semaphore_pkcs_rules = kNoSemaphore;
SysSemaphoreHandle semaphore_pkcs_tracker = kNoSemaphore;
SysSemaphoreHandle semaphore_pkcs_tracker_slot_event = kNoSemaphore;

std::atomic<bool> bIsAccessLocked;

namespace {

struct SharedSemaphore {
    SysSemaphoreHandle& handle;
    const char* name;
    const char* label;
    /// Only records show the counts, so they run only with the trace on.
    CK_ULONG cptWaitSem = 0;
    CK_ULONG cptKillSem = 0;
    std::atomic<bool> kept = false;
};

constinit SharedSemaphore g_shared[] = {
    {semaphore_pkcs_tracker, "RUVA2_32_NRV_MULTIPLEXER", "semaphore_pkcs_tracker"},
    {semaphore_pkcs_tracker_slot_event, "RUVA2_32_NRV_MULTIPLEXER_SLOT_EVENT",
     "semaphore_pkcs_tracker_slot_event"},
    {semaphore_pkcs_rules, "RUVA2_32_NRV_MULTIPLEXER_RULES", "semaphore_pkcs_rules"},
    {semaphore_pkcs_shm_lock_status, "RUVA2_32_NRV_MULTIPLEXER_SHM_LOCK_STATUS",
     "semaphore_pkcs_shm_lock_status"},
};

/// The thread whose CSemaphoreLocker holds the tracker semaphore. A thread only asks whether that
/// is itself, which needs no ordering.
std::atomic<std::thread::id> g_trackerThread;

SharedSemaphore* findShared(SysSemaphoreHandle semaphore)
{
    for (SharedSemaphore& shared : g_shared) {
        if (shared.handle == semaphore) {
            return &shared;
        }
    }
    return nullptr;
}

/// The records of one wait or release, which all carry its number.
class SemaphoreRecords {
public:
    SemaphoreRecords(const char* function, const char* caller, SysSemaphoreHandle semaphore,
                     CK_ULONG SharedSemaphore::*counter)
        : m_function(function), m_caller(caller != nullptr ? caller : "")
    {
        if (SharedSemaphore* shared = m_tracing ? findShared(semaphore) : nullptr) {
            const CThreadLocker lock(g_globalCriticalSection);
            m_label = shared->label;
            m_count = ++(shared->*counter);
        }
    }

    void write(SitedFormat format, CK_RV rv = kNone, const char* outcome = "") const
    {
        if (m_tracing) {
            trace({m_function, kNone, rv, RecordType::Semaphore}, format, m_count, m_caller,
                  instanceName(), m_label, outcome);
        }
    }

private:
    bool m_tracing = IsLogActivated();
    const char* m_function;
    const char* m_caller;
    const char* m_label = "semaphore_ukn";
    CK_ULONG m_count = 0;
};

bool accessIsLocked()
{
    if (!bIsAccessLocked) {
        return false;
    }
    trace({.name = "WAIT_SEMAPHORE2", .type = RecordType::Semaphore},
          "#### Access is locked !!!! #####");
    return true;
}

} // namespace

void openSharedSemaphores()
{
    for (SharedSemaphore& shared : g_shared) {
        shared.handle = SYS_SemaphoreInit(shared.name);
    }
}

int WAIT_SEMAPHORE2(const char* caller, SysSemaphoreHandle semaphore) noexcept
{
    if (accessIsLocked()) {
        return -1;
    }
    const SemaphoreRecords records(__func__, caller, semaphore, &SharedSemaphore::cptWaitSem);
    records.write("\n(wait#%ld(%s@%s):\n  Waiting for Semaphore (%s) to be ready....");

    const bool taken = SYS_SemaphoreLock(semaphore) == 0;
    if (accessIsLocked()) {
        if (taken) {
            SYS_SemaphoreUnLock(semaphore);
        }
        return -1;
    }
    if (!taken) {
        records.write("\n(wait#%ld(%s@%s):\n  Semaphore (%s) WAIT_TIMEOUT");
        return -1;
    }
    records.write("\n(wait#%ld(%s@%s):\n  Wait semaphore (%s) OK.", CKR_OK);
    return 0;
}

int KILL_SEMAPHORE2(const char* caller, SysSemaphoreHandle semaphore) noexcept
{
    const SemaphoreRecords records(__func__, caller, semaphore, &SharedSemaphore::cptKillSem);
    records.write("(release#%ld\n(%s@%s):\n  Releasing semaphore (%s) ...");
    const int result = SYS_SemaphoreUnLock(semaphore);
    records.write("(release#%ld\n(%s@%s):\n  Release semaphore (%s) end:(%s)", kNone,
                  result == 0 ? "OK" : "KO");
    return result;
}

bool thisThreadIsInRoutedCall() noexcept
{
    return g_trackerThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void keepHold(SysSemaphoreHandle semaphore) noexcept
{
    if (SharedSemaphore* shared = findShared(semaphore)) {
        shared->kept = true;
    }
}

bool isHoldKept(SysSemaphoreHandle semaphore) noexcept
{
    const SharedSemaphore* shared = findShared(semaphore);
    return shared != nullptr && shared->kept;
}

bool takeOverKeptHold(SysSemaphoreHandle semaphore) noexcept
{
    SharedSemaphore* shared = findShared(semaphore);
    return shared != nullptr && shared->kept.exchange(false);
}

void releaseKeptHolds(const char* caller) noexcept
{
    for (const SysSemaphoreHandle semaphore :
         {semaphore_pkcs_tracker_slot_event, semaphore_pkcs_tracker, semaphore_pkcs_rules}) {
        if (takeOverKeptHold(semaphore)) {
            KILL_SEMAPHORE2(caller, semaphore);
        }
    }
}

void forgetSemaphoreHolds() noexcept
{
    for (SharedSemaphore& shared : g_shared) {
        shared.kept = false;
    }
    g_trackerThread = std::thread::id();
    bIsAccessLocked = false;
}

} // namespace torvik

using namespace torvik;

CSemaphoreLocker::CSemaphoreLocker() : name{} {}

CSemaphoreLocker::CSemaphoreLocker(int semaphore, const char* caller) : semId(semaphore)
{
    const std::size_t length = caller != nullptr ? strnlen(caller, sizeof name - 1) : 0;
    std::copy_n(caller, length, name);
    name[length] = '\0';
    lockSemaphore(name);
}

CSemaphoreLocker::~CSemaphoreLocker()
{
    killSemaphore(name);
}

int CSemaphoreLocker::lockSemaphore(const char* caller)
{
    result = WAIT_SEMAPHORE2(caller, semId);
    if (held() && semId == semaphore_pkcs_tracker) {
        g_trackerThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    return result;
}

int CSemaphoreLocker::killSemaphore(const char* caller)
{
    if (!held()) {
        return -1;
    }
    if (semId == semaphore_pkcs_tracker) {
        g_trackerThread.store(std::thread::id(), std::memory_order_relaxed);
    }
    result = -1;
    return KILL_SEMAPHORE2(caller, semId);
}
