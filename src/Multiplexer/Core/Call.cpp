#include "Multiplexer/Core/Call.h"

#include "Multiplexer/Core/Initialisation.h"
#include "Multiplexer/Core/ModuleState.h"
#include "Multiplexer/Trace/CommandTimers.h"

namespace torvik {

CK_RV Call::route(const EntryPoint& entryPoint, CK_SESSION_HANDLE hSession, Work work,
                  ExitRecord exitRecord, SourceSite site) noexcept
{
    const ActiveCall active;
    if (active.refused()) {
        return CKR_FUNCTION_FAILED;
    }
    Call call(entryPoint, hSession, site);
    if (const CK_RV rv = call.enter(); rv != CKR_OK) {
        // The application takes an operation as ended by any failure. A search it still closes.
        if (entryPoint.role.operations != Operation::Search) {
            call.settleOperations(rv);
        }
        return rv;
    }
    return call.run(work, exitRecord);
}

Call::Call(const EntryPoint& entryPoint, CK_SESSION_HANDLE hSession, SourceSite site)
    : m_entryPoint(entryPoint), m_hSession(hSession), m_site(site)
{
}

/// Takes the locks and starts the command. Whatever stops the call here has written its records.
CK_RV Call::enter()
{
    const char* name = m_entryPoint.name;
    const Departures& departures = m_entryPoint.departures;
    CK_RV rv = CKR_OK;
    if (m_entryPoint.role.kind == Role::Opens) {
        rv = g_bIsInitialized ? m_multiThread.takeForSession(m_hSession)
                              : refuseNotLoaded(name, m_site);
    }
    if (rv == CKR_OK && !departures.skipsInitialization) {
        rv = ensureInitialized(name, m_site);
    }
    if (rv == CKR_OK && departures.takesRules) {
        rv = checkHold(m_rules.emplace(semaphore_pkcs_rules, name));
    }
    if (rv == CKR_OK) {
        rv = checkHold(m_tracker.emplace(semaphore_pkcs_tracker, name));
    }
    if (rv != CKR_OK) {
        return rv;
    }
    startCommand();
    if (!g_bIsInitialized) {
        stopCommand();
        return refuseNotLoaded(name, m_site);
    }
    if (!departures.buildsSlots) {
        rebuildSlotsIfNone();
    }
    return CKR_OK;
}

CK_RV Call::run(Work work, ExitRecord exitRecord)
{
    m_session = GetSessionFromVirtual(m_hSession);
    m_library = m_session.token.library;

    CK_RV rv = CKR_FUNCTION_FAILED;
    bool threw = false;
    try {
        rv = work(*this);
    } catch (...) {
        threw = true;
    }
    stopCommand();

    // Only the library can tell: a session that it still has must stay, so that it can be closed.
    const bool sessionLost =
        m_libraryAnswer == CKR_SESSION_HANDLE_INVALID && !m_entryPoint.departures.keepsSession;
    if (settleOperations(rv) != CKR_OK && !m_refused) {
        rv = CKR_GENERAL_ERROR;
    }
    if (sessionLost) {
        RemoveVirtualSession(m_hSession);
    }

    if (m_tracing) {
        const bool failed = threw && m_entryPoint.failure != nullptr;
        if (failed) {
            recordFailure();
        }
        if (!failed || m_entryPoint.departures.exitFollowsFailure) {
            exitRecord(*this, rv);
        }
        traceResult(m_entryPoint.name, rv, m_site);
    }
    return rv;
}

/// Opens or ends operations as the role and the answer say. Fails when the multi-thread lock was
/// to be given back and could not be.
CK_RV Call::settleOperations(CK_RV rv)
{
    const auto [kind, operations] = m_entryPoint.role;
    bool ends = false;
    switch (kind) {
    case Role::None:
        break;
    case Role::Opens:
        if (rv == CKR_OK) {
            m_multiThread.open(m_hSession, operations);
        }
        return m_multiThread.release();
    case Role::Continues:
        ends = rv != CKR_OK;
        break;
    case Role::Closes:
        ends = !m_hasOutput || !(rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && m_lengthQuery));
        break;
    }
    return ends ? endOperations(m_hSession, operations) : CKR_OK;
}

void Call::recordFailure() const
{
    const Departures& departures = m_entryPoint.departures;
    trace(record(kNone, departures.failureType), {m_entryPoint.failure, m_site});
    if (departures.modifiesCard) {
        ADD_TRACK2_fun(m_entryPoint.name, m_library, m_entryPoint.failure, m_site);
    }
}

CK_SLOT_ID Call::selectSlot(CK_SLOT_ID slotID)
{
    const SlotMember member = selectSlotMember(slotID);
    m_library = member.library;
    return member.realSlot;
}

CK_RV Call::reach(CK_RV noLibrary, CK_RV noExport)
{
    if (m_library == kNone) {
        return refuse(noLibrary);
    }
    m_export = findExport(m_library, m_entryPoint.name);
    return m_export != nullptr ? CKR_OK : refuse(noExport);
}

CK_RV Call::refuse(CK_RV rv)
{
    m_refused = true;
    return rv;
}

void Call::recordOnCard(SitedFormat format, CK_RV rv) const
{
    if (m_tracing) {
        ADD_TRACK2_fun(m_entryPoint.name, m_library, recordText(format.text, rv).c_str(),
                       format.site);
    }
}

} // namespace torvik
