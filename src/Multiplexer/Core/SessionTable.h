#pragma once

#include "Multiplexer/Core/FunctionRef.h"
#include "Multiplexer/Core/SlotTable.h"

/// The sessions that the application has open, under the module's own handles.
namespace torvik {

constexpr std::size_t kMaxSessions = 255;

/// By default the answer for a handle that names no session.
struct VirtualSession {
    CK_SLOT_ID slotID = kNone;
    /// The slot ID shifted left by 16, and the entry's index.
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    CK_SESSION_HANDLE real = kNone;
    /// Of the open search, on a token that lacks an attribute asked for; see LegacyAttributes.h.
    CK_ULONG findObjectsClassFilter = 0;
    /// Where the session was opened, whichever member serves the slot now.
    SlotMember token{kNone, kNone};

    bool exists() const { return handle != CK_INVALID_HANDLE; }
};

/// A copy of the session's entry.
VirtualSession GetSessionFromVirtual(CK_SESSION_HANDLE hSession);

LibraryNumber GetDllFromSession(CK_SESSION_HANDLE hSession);

/// The session's real slot; kNone also when its reader is gone.
CK_SLOT_ID GetSlotFromSession(CK_SESSION_HANDLE hSession);

/// For a handle that a library has just given out. Whatever had it before is gone, and if it were
/// remembered it would reach the new session, perhaps on another token.
void forgetEarlierUse(LibraryNumber library, CK_SESSION_HANDLE real);

/// Enters a session that a library has just opened, in the first entry that is free or whose
/// library no longer knows its session. Answers the new handle, or 0 when the table is full.
CK_SESSION_HANDLE registerSession(CK_SLOT_ID slotID, SlotMember token, CK_SESSION_HANDLE real);

/// Forgets the session, which ends its operations. An unknown handle is ignored.
void RemoveVirtualSession(CK_SESSION_HANDLE hSession);

void setFindObjectsClassFilter(CK_SESSION_HANDLE hSession, CK_ULONG filter);

/// Visits a copy of each session, so the visitor may remove it.
void forEachSession(FunctionRef<void(const VirtualSession&)> visit);

void renumberSessions(const Renumbering& renumbering);
void clearSessions();

} // namespace torvik
