#include "Multiplexer/Core/BlockingWaits.h"
#include "Multiplexer/Core/CriticalSections.h"
#include "Multiplexer/Core/Initialisation.h"
#include "Multiplexer/Core/ModuleState.h"
#include "Multiplexer/Core/Ruva2Std.h"
#include "Multiplexer/Core/SlotTable.h"
#include "Multiplexer/Trace/CommandTimers.h"
#include "Multiplexer/Trace/Formatters.h"
#include "Multiplexer/Trace/Record.h"

using namespace torvik;

namespace {

constexpr const char* kName = "C_WaitForSlotEvent";
constexpr int kPauseMilliseconds = 300;

/// Whether this process has last reported the cross-process lock as held.
std::atomic<bool> g_byLocalLockStatus;

/// Set after a non-blocking call without an event: the next one's records are only notes, so that
/// a polling application does not fill the log.
std::atomic<bool> ulNoBlockLogLevel;

/// The number of the next non-blocking call; used under the tracker semaphore.
CK_ULONG ulNonBlockingCallCounts = 1;

RecordType typeFor(bool quiet)
{
    return quiet ? RecordType::Note : RecordType::Call;
}

/// Tells the application what has become of the cross-process lock. True when that is all that
/// the call does.
bool reportLockStatus(CK_BYTE& news)
{
    const LockStatus status = lockStatus();
    if (status != LockStatus::Locked && status != LockStatus::Free) {
        return false;
    }
    const bool locked = status == LockStatus::Locked;
    const bool wasLocked = g_byLocalLockStatus.exchange(locked);
    if (locked == wasLocked) {
        news = NRV_LOCK_UNCHANGED;
    } else {
        news = locked ? NRV_LOCK_TAKEN : NRV_LOCK_RELEASED;
    }
    return locked || wasLocked;
}

/// A library's answer to one poll; kNone when it has no such call.
CK_RV poll(LibraryNumber library, CK_FLAGS flags, CK_SLOT_ID_PTR pSlot)
{
    const auto waitForSlotEvent = findFunction<CK_C_WaitForSlotEvent>(library, kName);
    return waitForSlotEvent != nullptr ? guarded(waitForSlotEvent, flags, pSlot, nullptr) : kNone;
}

/// The texts of the records around each poll.
struct PollTexts {
    const char* entry;
    const char* exit;
};

constexpr PollTexts kNonBlockingPoll{
    .entry =
        "-->\n   flags            = %s,\n   pSlot            = %p,\n   pReserved        = 0x%08X \n   ",
    .exit = "<--\n   flags            = %s,\n   pSlot            = %p (%ld)\n   ",
};

constexpr PollTexts kBlockingPoll{
    .entry =
        "-->\n   flags            = %s, (internal call with CKF_DONT_BLOCK)\n   pSlot            = %p,\n   pReserved        = 0x%08X\n",
    .exit =
        "<--\n   flags            = %s, (internal call with CKF_DONT_BLOCK)\n   pSlot            = %p (%ld)\n",
};

/// One call of C_WaitForSlotEvent, once it has the tracker semaphore.
class EventWait {
public:
    EventWait(CK_FLAGS flags, const TraceText& flagText, CK_SLOT_ID_PTR pSlot)
        : m_flags(flags), m_flagText(flagText), m_pSlot(pSlot)
    {
    }

    CK_RV pollOnce() const
    {
        const CSemaphoreLocker slotEvents(semaphore_pkcs_tracker_slot_event, kName);
        const bool quiet = ulNoBlockLogLevel;
        CK_RV rv = CKR_GENERAL_ERROR;
        for (LibraryNumber library = 1; slotEvents.held() && library <= PkcsCount; ++library) {
            const CK_RV answer = tracedPoll(library, m_flags, kNonBlockingPoll, quiet);
            if (answer == CKR_OK) {
                rv = takeEvent(library);
                break;
            }
            rv = answer != kNone ? answer : rv;
        }
        stopCommand();
        trace({kName, kNone, rv, typeFor(quiet && rv == CKR_NO_EVENT)},
              "Call#%ld\n<--\n   flags            = %s,\n   pSlot            = %p (%ld)\n",
              ulNonBlockingCallCounts++, m_flagText, m_pSlot, filledNumber(m_pSlot, rv == CKR_OK));
        ulNoBlockLogLevel = rv == CKR_NO_EVENT;
        return rv;
    }

    /// Gives the tracker semaphore back, so that other calls go on while this one waits.
    CK_RV pollUntilEvent(const ActiveCall& active, CSemaphoreLocker& tracker) const
    {
        const BlockingWait running;
        stopCommand();
        tracker.killSemaphore(kName);

        CK_RV rv = pass(false);
        while (rv == CKR_NO_EVENT && !BlockingWait::stopped()) {
            active.pause(kPauseMilliseconds);
            rv = pass(true);
        }
        const bool stopped = BlockingWait::stopped();
        rv = stopped ? CKR_CRYPTOKI_NOT_INITIALIZED : rv;
        trace(
            {kName, kNone, rv},
            "<--\n   flags            = %s,\n   pSlot            = %p (%ld)\n%s", m_flagText,
            m_pSlot, filledNumber(m_pSlot, rv == CKR_OK),
            stopped
                ? "! Blocking call to C_WaitForSlotEvent terminating because of a call to C_Finalize !\n"
                : "");
        return rv;
    }

private:
    /// Polls every library once. It fails when all of them do.
    CK_RV pass(bool quiet) const
    {
        if (BlockingWait::stopped()) {
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        }
        const CSemaphoreLocker slotEvents(semaphore_pkcs_tracker_slot_event, kName);
        if (!slotEvents.held()) {
            return CKR_GENERAL_ERROR;
        }
        const CThreadLocker keepLoaded(g_librariesCriticalSection);
        CK_RV rv = CKR_GENERAL_ERROR;
        for (LibraryNumber library = 1; library <= PkcsCount && !BlockingWait::stopped();
             ++library) {
            const CK_RV answer = tracedPoll(library, CKF_DONT_BLOCK, kBlockingPoll, quiet);
            if (answer == CKR_OK) {
                return takeEvent(library);
            }
            rv = answer == CKR_NO_EVENT ? answer : rv;
        }
        return rv;
    }

    CK_RV tracedPoll(LibraryNumber library, CK_FLAGS flags, const PollTexts& texts,
                     bool quiet) const
    {
        trace({kName, library, kNone, typeFor(quiet)}, texts.entry, m_flagText, m_pSlot, 0);
        const CK_RV rv = poll(library, flags, m_pSlot);
        trace({kName, library, rv != kNone ? rv : CKR_GENERAL_ERROR,
               typeFor(quiet && rv == CKR_NO_EVENT)},
              texts.exit, m_flagText, m_pSlot, filledNumber(m_pSlot, rv == CKR_OK));
        return rv;
    }

    /// Names the event's virtual slot. The other libraries have most likely seen the same card
    /// move, so each gives up one event.
    CK_RV takeEvent(LibraryNumber source) const
    {
        for (LibraryNumber library = 1; library <= PkcsCount; ++library) {
            if (CK_SLOT_ID ignored = 0; library != source) {
                poll(library, CKF_DONT_BLOCK, &ignored);
            }
        }
        return guarded([&] {
            *m_pSlot = GetVirtualSlotFromRealSlotFromDll(*m_pSlot, source);
            return CKR_OK;
        });
    }

    CK_FLAGS m_flags;
    const TraceText& m_flagText;
    CK_SLOT_ID_PTR m_pSlot;
};

} // namespace

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    const ActiveCall active;
    if (active.refused()) {
        return CKR_FUNCTION_FAILED;
    }
    if (const CK_RV rv = ensureInitialized(kName); rv != CKR_OK) {
        return rv;
    }
    const bool blocks = (flags & CKF_DONT_BLOCK) == 0;
    const TraceText flagText = IsLogActivated() ? get_event_flags(flags) : TraceText();
    trace(
        {.name = kName, .type = typeFor(!blocks && ulNoBlockLogLevel)},
        "-->\n   flags            = %s,\n   pSlot            = %p,\n   pReserved        = %p\n   ",
        flagText, pSlot, pReserved);
    if (pReserved != nullptr && reportLockStatus(*static_cast<CK_BYTE*>(pReserved))) {
        return CKR_NO_EVENT;
    }
    if (pSlot == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }

    CSemaphoreLocker tracker(semaphore_pkcs_tracker, kName);
    if (!tracker.held()) {
        return CKR_GENERAL_ERROR;
    }
    startCommand();
    if (!g_bIsInitialized) {
        return refuseNotLoaded(kName);
    }
    // Twice: a library may need a first question to notice its readers.
    rebuildSlotsIfNone();
    rebuildSlotsIfNone();

    const EventWait wait(flags, flagText, pSlot);
    return blocks ? wait.pollUntilEvent(active, tracker) : wait.pollOnce();
}
