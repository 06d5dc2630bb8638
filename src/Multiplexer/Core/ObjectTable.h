#pragma once

#include "Multiplexer/Core/SessionTable.h"

/// The objects that the application knows, under the module's own handles. The table is used under
/// the tracker semaphore alone.
namespace torvik {

constexpr CK_OBJECT_HANDLE kMaxObjects = 255;

/// The handle that the library knows the object by: 0 for a handle that is not in use, and kNone
/// for one that was never handed out or belongs to another library.
CK_OBJECT_HANDLE getRealObject(CK_OBJECT_HANDLE hObject, LibraryNumber library);

/// Replaces a handle that the session's library has returned by the module's own, which is the
/// same each time. False, with the handle untouched, when all entries are in use and live.
[[nodiscard]] bool SET_REAL_OBJECT(const VirtualSession& session, CK_OBJECT_HANDLE& hObject);

/// Registers the one or two objects that a call has made; null pointers are passed over. When they
/// do not all fit, all are destroyed again and the answer is CKR_HOST_MEMORY.
CK_RV registerNewObjects(const VirtualSession& session, std::array<CK_OBJECT_HANDLE*, 2> handles);

void releaseObject(CK_OBJECT_HANDLE hObject);
void releaseObjectsOf(SlotMember token);

/// The object's CKA_CLASS; kNone when it cannot be read.
CK_OBJECT_CLASS GetClassOfObject(const VirtualSession& session, CK_OBJECT_HANDLE realObject);

void renumberObjects(const Renumbering& renumbering);
void clearObjects();

} // namespace torvik
