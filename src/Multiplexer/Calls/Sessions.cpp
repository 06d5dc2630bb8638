#include "Multiplexer/Core/ObjectTable.h"
#include "Multiplexer/Core/SessionCall.h"

#include <utility>

using namespace torvik;

namespace {

void closeInLibrary(LibraryNumber library, CK_SESSION_HANDLE realSession)
{
    if (const auto closeSession = findFunction<CK_C_CloseSession>(library, "C_CloseSession")) {
        guarded(closeSession, realSession);
    }
}

/// The work of C_OpenSession once its slot is known.
struct SessionOpening {
    CK_SLOT_ID slotID;
    CK_FLAGS flags;
    CK_VOID_PTR pApplication;
    CK_NOTIFY Notify;
    CK_SESSION_HANDLE_PTR phSession;
    bool tableIsFull = false;

    CK_RV run(Call& call, SlotMember serving)
    {
        if (const CK_RV rv = call.reach(CKR_SLOT_ID_INVALID); rv != CKR_OK) {
            return rv;
        }
        const auto getSessionInfo =
            findFunction<CK_C_GetSessionInfo>(serving.library, "C_GetSessionInfo");
        if (getSessionInfo == nullptr) {
            return call.refuse(CKR_GENERAL_ERROR);
        }
        const CK_SESSION_HANDLE working = GetWorkingSessionFromSlot(slotID, serving.library);
        if (CK_SESSION_INFO info{};
            working != CK_INVALID_HANDLE && getSessionInfo(working, &info) != CKR_OK) {
            SET_WORKING_SESSION(slotID, serving.library, CK_INVALID_HANDLE);
        }

        const CK_RV rv = call.forward<CK_C_OpenSession>(serving.realSlot, flags, pApplication,
                                                        Notify, phSession);
        if (opened(rv)) {
            return enter(serving);
        }
        return rv == CKR_OK ? rv : fallBack(call, rv);
    }

private:
    /// A library's own handle must never reach the application, so a failure leaves 0.
    bool opened(CK_RV rv) const
    {
        if (rv != CKR_OK && phSession != nullptr) {
            *phSession = CK_INVALID_HANDLE;
        }
        return rv == CKR_OK && phSession != nullptr;
    }

    /// Tries the slot's other libraries in turn.
    CK_RV fallBack(Call& call, CK_RV rv)
    {
        for (const SlotMember& member : getSlotMembers(slotID)) {
            if (member.library == call.library()) {
                continue;
            }
            const auto openSession =
                findFunction<CK_C_OpenSession>(member.library, "C_OpenSession");
            if (openSession == nullptr) {
                break;
            }
            rv = openSession(member.realSlot, flags, pApplication, Notify, phSession);
            if (opened(rv)) {
                call.selectLibrary(member.library);
                return enter(member);
            }
        }
        return rv;
    }

    /// Gives the library's new session a handle of ours, or closes it again.
    CK_RV enter(SlotMember member)
    {
        const CK_SESSION_HANDLE real = std::exchange(*phSession, CK_INVALID_HANDLE);
        try {
            *phSession = registerSession(slotID, member, real);
        } catch (...) {
            closeInLibrary(member.library, real);
            throw;
        }
        tableIsFull = *phSession == CK_INVALID_HANDLE;
        if (tableIsFull) {
            closeInLibrary(member.library, real);
        }
        return tableIsFull ? CKR_GENERAL_ERROR : CKR_OK;
    }
};

/// Forgets everything of a slot whose serving member has closed all its sessions. Those in the
/// other members are closed one by one, or they would stay open and logged in.
void forgetSessionsOf(CK_SLOT_ID slotID, SlotMember serving)
{
    forEachSession([&](const VirtualSession& session) {
        if (session.slotID == slotID) {
            if (session.token != serving) {
                closeInLibrary(session.token.library, session.real);
            }
            RemoveVirtualSession(session.handle);
        }
    });
    for (const SlotMember& member : getSlotMembers(slotID)) {
        releaseObjectsOf(member);
        const CK_SESSION_HANDLE working = GetWorkingSessionFromSlot(slotID, member.library);
        if (member.library != serving.library && working != CK_INVALID_HANDLE) {
            closeInLibrary(member.library, working);
        }
        SET_WORKING_SESSION(slotID, member.library, CK_INVALID_HANDLE);
    }
}

CK_RV Internal_C_CloseAllSessions(Call& call, CK_SLOT_ID slotID)
{
    try {
        const CK_SLOT_ID realSlot = call.selectSlot(slotID);
        trace({__func__, call.library(), kNone, RecordType::Note},
              "-->\n   slotID = %ld (%ld)\n   ", slotID, realSlot);
        const CK_RV rv = call.forwardToSlot<CK_C_CloseAllSessions>(CKR_GENERAL_ERROR, realSlot);
        if (call.forwarded()) {
            forgetSessionsOf(slotID, {call.library(), realSlot});
        }
        trace({__func__, call.library(), rv, RecordType::Note}, kNoOutput);
        return rv;
    } catch (...) {
        trace({__func__, call.library()}, "### Internal_C_CloseAllSessions FAILED\n");
        return CKR_FUNCTION_FAILED;
    }
}

} // namespace

constexpr EntryPoint kOpenSession{
    .name = "C_OpenSession",
    .entry =
        "-->\n   slotID             = %ld (%ld),\n   flags              = %s,\n   pApplication       = %p,\n   Notify             = %p,\n   phSession          = %p (%ld)\n   ",
    .exit = "<--\n   phSession          = %p (%ld)\n   ",
    .failure = "###  C_OpenSession FAILED\n",
};

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession)
{
    SessionOpening opening{slotID, flags, pApplication, Notify, phSession};
    const auto work = [&](Call& call) {
        const CK_SLOT_ID realSlot = call.selectSlot(slotID);
        if (call.tracing()) {
            trace(call.record(), kOpenSession.entry, slotID, realSlot, get_session_flags(flags),
                  pApplication, Notify, phSession, valueOr(phSession, kNone));
        }
        return opening.run(call, {call.library(), realSlot});
    };
    const auto exitRecord = [&](const Call& call, CK_RV rv) {
        if (phSession == nullptr) {
            trace(call.record(rv), "<--\n   phSession          = NULL_PTR\n   ");
        } else if (!opening.tableIsFull) {
            // A registered session leaves the module's own handle, even one that another member
            // opened after the first had failed.
            trace(call.record(rv), kOpenSession.exit, phSession,
                  filledNumber(phSession, rv == CKR_OK));
        }
    };
    return Call::route(kOpenSession, work, exitRecord);
}

constexpr EntryPoint kCloseSession{
    .name = "C_CloseSession",
    .departures = {.exitNamesLibrary = true},
    .entry = "-->\n   hSession = %ld (%ld)\n   ",
    .exit = kNoOutput,
    .failure = "###  C_CloseSession FAILED\n",
};

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return routeSessionWork(kCloseSession, hSession, {}, [&](Call& call) {
        const CK_RV rv = call.forward<CK_C_CloseSession>(call.session().real);
        RemoveVirtualSession(hSession);
        return rv;
    });
}

constexpr EntryPoint kCloseAllSessions{
    .name = "C_CloseAllSessions",
    .entry = "-->\n   slotID = %ld \n   ",
    .exit = kNoOutput,
};

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    const auto work = [&](Call& call) {
        trace(call.ownRecord(), kCloseAllSessions.entry, slotID);
        return Internal_C_CloseAllSessions(call, slotID);
    };
    const auto exitRecord = [](const Call& call, CK_RV rv) {
        trace(call.ownRecord(rv), kCloseAllSessions.exit);
    };
    return Call::route(kCloseAllSessions, work, exitRecord);
}

constexpr EntryPoint kGetSessionInfo{
    .name = "C_GetSessionInfo",
    .entry = "-->\n   hSession = %ld (%ld),\n   pInfo    = %p\n   ",
    .exit = "<--\n   pInfo    = %p\n   %s\n   ",
    .failure = "### C_GetSessionInfo FAILED\n",
};

constexpr const char* kNoSessionInfo = "<--\n   pInfo    = %p\n   ";

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    const auto work = [&](Call& call) {
        const CK_SESSION_HANDLE real = call.session().real;
        for (const Record& record : {call.ownRecord(), call.record(kNone, RecordType::Note)}) {
            trace(record, kGetSessionInfo.entry, hSession, real, pInfo);
        }
        CK_RV rv = call.reach(CKR_SESSION_HANDLE_INVALID);
        if (rv == CKR_OK) {
            rv = call.forward<CK_C_GetSessionInfo>(real, pInfo);
        }
        if (rv == CKR_OK && pInfo != nullptr) {
            pInfo->slotID = GetVirtualSlotFromRealSlotFromDll(pInfo->slotID, call.library());
        }
        return rv;
    };
    const auto exitRecord = [&](const Call& call, CK_RV rv) {
        const TraceText text = infoText(kGetSessionInfo.exit, kNoSessionInfo, pInfo,
                                        call.outputsFilled(rv), get_session_info);
        trace(call.record(rv, call.refused() ? RecordType::Error : RecordType::Note), "%s", text);
        if (!call.refused()) {
            trace(call.ownRecord(rv), "%s", text);
        }
    };
    return Call::route(kGetSessionInfo, hSession, work, exitRecord);
}
