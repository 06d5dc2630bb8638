#include "Multiplexer/Core/SessionTable.h"

#include "Multiplexer/Core/CriticalSections.h"
#include "Multiplexer/Core/MultiThreadLock.h"

namespace torvik {
namespace {

constexpr unsigned kSlotShift = 16;

/// Entry 0 is never used.
constinit std::array<VirtualSession, kMaxSessions + 1> mVirtualSession{};

/// The handle's low byte can only point the way: all of it must match.
VirtualSession* findEntry(CK_SESSION_HANDLE hSession)
{
    VirtualSession& entry = mVirtualSession[hSession % mVirtualSession.size()];
    return entry.exists() && entry.handle == hSession ? &entry : nullptr;
}

bool isStale(const VirtualSession& session)
{
    const auto getSessionInfo =
        findFunction<CK_C_GetSessionInfo>(session.token.library, "C_GetSessionInfo");
    CK_SESSION_INFO info{};
    return getSessionInfo != nullptr && getSessionInfo(session.real, &info) != CKR_OK;
}

/// The index of an entry that is free now, or kNone.
std::size_t GetFreeSessionSlot()
{
    for (std::size_t index = 1; index <= kMaxSessions; ++index) {
        const VirtualSession& entry = mVirtualSession[index];
        if (!entry.exists() || isStale(entry)) {
            RemoveVirtualSession(entry.handle);
            return index;
        }
    }
    return kNone;
}

} // namespace

VirtualSession GetSessionFromVirtual(CK_SESSION_HANDLE hSession)
{
    const CThreadLocker lock(g_arraysAccessCriticalSection);
    const VirtualSession* entry = findEntry(hSession);
    return entry != nullptr ? *entry : VirtualSession{};
}

LibraryNumber GetDllFromSession(CK_SESSION_HANDLE hSession)
{
    return GetSessionFromVirtual(hSession).token.library;
}

CK_SLOT_ID GetSlotFromSession(CK_SESSION_HANDLE hSession)
{
    const VirtualSession session = GetSessionFromVirtual(hSession);
    return getSlotMembers(session.slotID).memberCount != 0 ? session.token.realSlot : kNone;
}

void forgetEarlierUse(LibraryNumber library, CK_SESSION_HANDLE real)
{
    forgetWorkingSession(library, real);
    forEachSession([&](const VirtualSession& session) {
        if (session.token.library == library && session.real == real) {
            RemoveVirtualSession(session.handle);
        }
    });
}

CK_SESSION_HANDLE registerSession(CK_SLOT_ID slotID, SlotMember token, CK_SESSION_HANDLE real)
{
    const CThreadLocker lock(g_arraysAccessCriticalSection);
    forgetEarlierUse(token.library, real);
    const std::size_t index = GetFreeSessionSlot();
    if (index == kNone) {
        return CK_INVALID_HANDLE;
    }
    const CK_SESSION_HANDLE handle = slotID << kSlotShift | index;
    mVirtualSession[index] = {.slotID = slotID, .handle = handle, .real = real, .token = token};
    return handle;
}

void RemoveVirtualSession(CK_SESSION_HANDLE hSession)
{
    const CThreadLocker lock(g_arraysAccessCriticalSection);
    if (VirtualSession* entry = findEntry(hSession)) {
        *entry = {};
        endOperations(hSession, Operation::All);
    }
}

void setFindObjectsClassFilter(CK_SESSION_HANDLE hSession, CK_ULONG filter)
{
    const CThreadLocker lock(g_arraysAccessCriticalSection);
    if (VirtualSession* entry = findEntry(hSession)) {
        entry->findObjectsClassFilter = filter;
    }
}

void forEachSession(FunctionRef<void(const VirtualSession&)> visit)
{
    const CThreadLocker lock(g_arraysAccessCriticalSection);
    for (const VirtualSession& entry : mVirtualSession) {
        if (entry.exists()) {
            visit(VirtualSession(entry));
        }
    }
}

void renumberSessions(const Renumbering& renumbering)
{
    forEachSession([&](const VirtualSession& session) {
        if (const LibraryNumber library = renumbering[session.token.library]; library != kNone) {
            findEntry(session.handle)->token.library = library;
        } else {
            RemoveVirtualSession(session.handle);
        }
    });
}

void clearSessions()
{
    forEachSession([](const VirtualSession& session) { RemoveVirtualSession(session.handle); });
}

} // namespace torvik
