#include "Multiplexer/Core/SlotTable.h"

#include "Multiplexer/Core/CriticalSections.h"
#include "Multiplexer/Trace/Record.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <span>

namespace torvik {
namespace {

constexpr CK_VERSION kAssumedVersion{2, 1};
constexpr std::size_t kMaxRealSlots = 256;

struct VirtualSlot : SlotMembers {
    /// The record's own index once it has been given out, else 0.
    CK_SLOT_ID slotID = 0;
    CK_SLOT_INFO slotInfo{};
    LibraryNumber currentLibrary = kNone;
    /// By library number: each member library may come to serve a session on the slot.
    std::array<CK_SESSION_HANDLE, kMaxLibraries + 1> workingSession{};
    /// A major of 0 means that it has not been read.
    CK_VERSION tokenVersion{};

    const SlotMember* memberOf(LibraryNumber library) const
    {
        const SlotMember* member = std::ranges::find(*this, library, &SlotMember::library);
        return member != end() ? member : nullptr;
    }

    bool has(SlotMember member) const { return std::ranges::find(*this, member) != end(); }
};

/// Record 0 is never given out, and the last one is never listed.
using Table = std::array<VirtualSlot, kMaxSlotID + 2>;

constinit Table mVirtualSlots{};
std::atomic<CK_ULONG> g_ulMetaSlotsCount;

template <typename Predicate>
VirtualSlot* findRecord(Predicate predicate)
{
    const auto found = std::find_if(mVirtualSlots.begin() + 1, mVirtualSlots.end(), predicate);
    return found != mVirtualSlots.end() ? &*found : nullptr;
}

VirtualSlot* presentSlot(CK_SLOT_ID slotID)
{
    const bool present = slotID < mVirtualSlots.size() && mVirtualSlots[slotID].memberCount != 0;
    return present ? &mVirtualSlots[slotID] : nullptr;
}

bool readSlotInfo(SlotMember member, CK_SLOT_INFO& info)
{
    const auto getSlotInfo = findFunction<CK_C_GetSlotInfo>(member.library, "C_GetSlotInfo");
    info = {};
    return getSlotInfo != nullptr && getSlotInfo(member.realSlot, &info) == CKR_OK;
}

enum class Token { Answers, Fails, CannotBeAsked };

Token askToken(const SlotMember* member)
{
    const auto getTokenInfo =
        member != nullptr ? findFunction<CK_C_GetTokenInfo>(member->library, "C_GetTokenInfo")
                          : nullptr;
    if (getTokenInfo == nullptr) {
        return Token::CannotBeAsked;
    }
    CK_TOKEN_INFO info{};
    return getTokenInfo(member->realSlot, &info) == CKR_OK ? Token::Answers : Token::Fails;
}

bool hasWorkingToken(const SlotMember& member)
{
    CK_SLOT_INFO info;
    return readSlotInfo(member, info) && (info.flags & CKF_TOKEN_PRESENT) != 0 &&
           askToken(&member) == Token::Answers;
}

bool isSameReader(const CK_SLOT_INFO& a, const CK_SLOT_INFO& b)
{
    return std::ranges::equal(a.slotDescription, b.slotDescription) &&
           ((a.flags ^ b.flags) & (CKF_REMOVABLE_DEVICE | CKF_HW_SLOT)) == 0;
}

/// An absent reader's record that the member once belonged to, or else one never given out; kNone
/// when the table is full.
CK_SLOT_ID getFreeVirtualSlotIndex(SlotMember member)
{
    const VirtualSlot* free = findRecord([&](const VirtualSlot& slot) {
        return slot.memberCount == 0 && std::ranges::count(slot.members, member) != 0;
    });
    if (free == nullptr) {
        free = findRecord([](const VirtualSlot& slot) { return slot.slotID == 0; });
    }
    return free != nullptr ? static_cast<CK_SLOT_ID>(free - mVirtualSlots.data()) : kNone;
}

/// The reader's record, given out now if it has none; null when the table is full.
VirtualSlot* recordOfReader(SlotMember member, const CK_SLOT_INFO& info)
{
    if (VirtualSlot* known = findRecord([&](const VirtualSlot& slot) {
            return slot.slotID != 0 && isSameReader(slot.slotInfo, info);
        })) {
        return known;
    }
    const CK_SLOT_ID slotID = getFreeVirtualSlotIndex(member);
    if (slotID == kNone) {
        return nullptr;
    }
    VirtualSlot& slot = mVirtualSlots[slotID];
    slot.slotID = slotID;
    slot.slotInfo = info;
    slot.workingSession = {};
    slot.tokenVersion = {};
    return &slot;
}

/// False when the slot has no room for the member.
bool join(VirtualSlot& slot, SlotMember member)
{
    if (slot.has(member)) {
        return true;
    }
    if (slot.memberCount == kMaxSlotMembers) {
        return false;
    }
    if (slot.memberCount == 0) {
        ++g_ulMetaSlotsCount;
    }
    slot.members[slot.memberCount++] = member;
    return true;
}

/// The first member whose token answers serves a slot, for as long as it answers. False when a
/// token cannot be asked at all.
bool offerToServe(VirtualSlot& slot, LibraryNumber library, bool tokenPresent)
{
    const auto ask = [&](LibraryNumber asked) {
        return slot.slotID <= kMaxSlotID ? askToken(slot.memberOf(asked)) : Token::CannotBeAsked;
    };
    if (tokenPresent && PkcsCount <= 1) {
        slot.currentLibrary = library;
        return true;
    }
    const Token offered = tokenPresent ? ask(library) : Token::Fails;
    if (offered == Token::Fails && slot.currentLibrary == library) {
        slot.currentLibrary = kNone;
    }
    if (offered != Token::Answers) {
        return offered == Token::Fails;
    }
    const Token serving = slot.currentLibrary != kNone ? ask(slot.currentLibrary) : Token::Fails;
    if (serving == Token::Fails) {
        slot.currentLibrary = library;
    }
    return serving != Token::CannotBeAsked;
}

void MergeMetaSlots(std::span<const CK_SLOT_ID> realSlots, LibraryNumber library)
{
    for (const CK_SLOT_ID realSlot : realSlots) {
        const SlotMember member{library, realSlot};
        CK_SLOT_INFO info;
        if (!readSlotInfo(member, info)) {
            continue;
        }
        VirtualSlot* slot = recordOfReader(member, info);
        if (slot == nullptr) {
            return;
        }
        const bool tokenPresent = (info.flags & CKF_TOKEN_PRESENT) != 0;
        if (join(*slot, member) && !offerToServe(*slot, library, tokenPresent)) {
            return;
        }
    }
}

/// The arguments of Internal_C_GetSlotList.
struct ListRequest {
    CK_BBOOL tokenPresent;
    CK_SLOT_ID* pSlotList;
    CK_ULONG* pulCount;
};

CK_RV mergeLibrary(LibraryNumber library, const ListRequest& request)
{
    const auto note = [&](CK_RV rv) {
        return Record{"Internal_C_GetSlotList", library, rv, RecordType::Note};
    };
    const auto [tokenPresent, pSlotList, pulCount] = request;
    trace(
        note(kNone),
        "-->\n   tokenPresent     = %s (internal call with FALSE),\n   pSlotList        = %p,\n   pulCount         = %p (%ld)\n   ",
        tokenPresent != CK_FALSE ? "TRUE" : "FALSE", pSlotList, pulCount, valueOr(pulCount, 0));

    std::array<CK_SLOT_ID, kMaxRealSlots> realSlots{};
    CK_ULONG count = 0;
    CK_RV rv = CKR_GENERAL_ERROR;
    if (const auto getSlotList = findFunction<CK_C_GetSlotList>(library, "C_GetSlotList")) {
        count = realSlots.size();
        rv = getSlotList(CK_FALSE, realSlots.data(), &count);
        if (rv != CKR_OK || count == 0) {
            trace(note(rv),
                  "<--\n   pSlotList        = %p, {%s}\n   pulCount         = %p (%ld)\n   ",
                  pSlotList, "NULL_PTR", pulCount, valueOr(pulCount, 0));
            return rv;
        }
        MergeMetaSlots(std::span(realSlots).first(std::min(count, realSlots.size())), library);
    }
    trace(note(rv), "<--\n   pSlotList        = %p,\n   pulCount         = %p (%ld)\n   ",
          pSlotList, pulCount, count);
    return rv;
}

CK_RV rebuild(const ListRequest& request)
{
    const std::unique_ptr<const Table> backup(new (std::nothrow) Table(mVirtualSlots));
    if (backup == nullptr) {
        return CKR_HOST_MEMORY;
    }
    for (VirtualSlot& slot : mVirtualSlots) {
        slot.memberCount = 0;
        slot.currentLibrary = kNone;
    }
    g_ulMetaSlotsCount = 0;
    for (LibraryNumber library = 1; library <= PkcsCount; ++library) {
        if (const CK_RV rv = mergeLibrary(library, request); rv != CKR_OK) {
            mVirtualSlots = *backup;
            return rv;
        }
    }
    return CKR_OK;
}

CK_RV listSlots(const ListRequest& request)
{
    const CK_ULONG capacity = valueOr(request.pulCount, 0);
    CK_ULONG found = 0;
    for (CK_SLOT_ID slotID = 1; slotID <= kMaxSlotID; ++slotID) {
        const VirtualSlot* slot = presentSlot(slotID);
        if (slot == nullptr || (request.tokenPresent == CK_TRUE && slot->currentLibrary == kNone)) {
            continue;
        }
        if (request.pSlotList != nullptr && found < capacity) {
            request.pSlotList[found] = slotID;
        }
        ++found;
    }
    if (request.pulCount == nullptr) {
        return CKR_OK;
    }
    *request.pulCount = found;
    return request.pSlotList != nullptr && found > capacity ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

/// Brings currentLibrary up to date. A slot with one member needs no asking.
LibraryNumber GetDllFromVirtualSlot(VirtualSlot& slot)
{
    if (slot.memberCount > 1) {
        const SlotMember* serving = slot.memberOf(slot.currentLibrary);
        if (serving == nullptr || !hasWorkingToken(*serving)) {
            serving = std::ranges::find_if(slot, hasWorkingToken);
        }
        slot.currentLibrary = serving != slot.end() ? serving->library : kNone;
        if (slot.currentLibrary != kNone) {
            return slot.currentLibrary;
        }
    }
    return slot.members[0].library;
}

CK_VERSION readTokenVersion(SlotMember member)
{
    const auto getParam =
        findFunction<CK_C_NRV_GetSpecificParam>(member.library, "C_NRV_GetSpecificParam");
    if (getParam == nullptr) {
        // Old libraries number themselves after the standard they follow, newer ones do not.
        const LibraryEntry& library = hPkcsDll[member.library];
        return library.libraryVersion < library.cryptokiVersion ? library.cryptokiVersion
                                                                : library.libraryVersion;
    }
    CK_VERSION version = kAssumedVersion;
    CK_ULONG length = sizeof version;
    const CK_RV rv = getParam(member.realSlot, NRV_PARAM_CRYPTOKI_VERSION, &length, &version);
    return rv == CKR_OK ? version : kAssumedVersion;
}

} // namespace

CK_RV Internal_C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* pSlotList,
                             CK_ULONG* pulCount) noexcept
{
    const CThreadLocker lock(g_arraysAccessCriticalSection);
    const ListRequest request{tokenPresent, pSlotList, pulCount};
    try {
        const CK_RV rv = rebuild(request);
        return rv == CKR_OK ? listSlots(request) : rv;
    } catch (...) {
        trace({__func__}, "### Internal_C_GetSlotList FAILED\n");
        return CKR_FUNCTION_FAILED;
    }
}

void rebuildSlots() noexcept
{
    CK_ULONG count = 0;
    Internal_C_GetSlotList(CK_FALSE, nullptr, &count);
}

void rebuildSlotsIfNone() noexcept
{
    if (g_ulMetaSlotsCount == 0) {
        rebuildSlots();
    }
}

SlotMember selectSlotMember(CK_SLOT_ID slotID)
{
    const CThreadLocker lock(g_arraysAccessCriticalSection);
    VirtualSlot* slot = slotID <= kMaxSlotID ? presentSlot(slotID) : nullptr;
    return slot != nullptr ? *slot->memberOf(GetDllFromVirtualSlot(*slot))
                           : SlotMember{kNone, kNone};
}

SlotMembers getSlotMembers(CK_SLOT_ID slotID)
{
    const CThreadLocker lock(g_arraysAccessCriticalSection);
    const SlotMembers* slot = presentSlot(slotID);
    return slot != nullptr ? *slot : SlotMembers{};
}

CK_SLOT_ID GetVirtualSlotFromRealSlotFromDll(CK_SLOT_ID realSlot, LibraryNumber library)
{
    // Libraries of this major version change a slot's description while they run.
    constexpr CK_BYTE kRenamingMajor = 5;

    const CThreadLocker lock(g_arraysAccessCriticalSection);
    const SlotMember member{library, realSlot};
    const auto hasMember = [&](const VirtualSlot& slot) { return slot.has(member); };
    VirtualSlot* slot = findRecord(hasMember);
    if (slot == nullptr) {
        MergeMetaSlots({&realSlot, 1}, library);
        slot = findRecord(hasMember);
    } else if (CK_SLOT_INFO info; hPkcsDll[library].libraryVersion.major == kRenamingMajor &&
                                  readSlotInfo(member, info)) {
        slot->slotInfo = info;
    }
    return slot != nullptr ? slot->slotID : kNone;
}

CK_VERSION GetTokenP11Version(CK_SLOT_ID slotID)
{
    const CThreadLocker lock(g_arraysAccessCriticalSection);
    VirtualSlot* slot = slotID <= kMaxSlotID ? presentSlot(slotID) : nullptr;
    if (slot == nullptr) {
        return kAssumedVersion;
    }
    if (slot->tokenVersion.major == 0) {
        slot->tokenVersion = readTokenVersion(selectSlotMember(slotID));
    }
    return slot->tokenVersion;
}

CK_SESSION_HANDLE GetWorkingSessionFromSlot(CK_SLOT_ID slotID, LibraryNumber library)
{
    const CThreadLocker lock(g_arraysAccessCriticalSection);
    const VirtualSlot* slot = presentSlot(slotID);
    return slot != nullptr ? slot->workingSession.at(library) : kNone;
}

void SET_WORKING_SESSION(CK_SLOT_ID slotID, LibraryNumber library, CK_SESSION_HANDLE realSession)
{
    const CThreadLocker lock(g_arraysAccessCriticalSection);
    if (VirtualSlot* slot = presentSlot(slotID)) {
        slot->workingSession.at(library) = realSession;
    }
}

void forgetWorkingSession(LibraryNumber library, CK_SESSION_HANDLE realSession)
{
    const CThreadLocker lock(g_arraysAccessCriticalSection);
    for (VirtualSlot& slot : mVirtualSlots) {
        if (slot.workingSession.at(library) == realSession) {
            slot.workingSession[library] = CK_INVALID_HANDLE;
        }
    }
}

void renumberSlots(const Renumbering& renumbering)
{
    const CThreadLocker lock(g_arraysAccessCriticalSection);
    for (VirtualSlot& slot : mVirtualSlots) {
        // The ID and the description stay: an application that has kept a slot ID must never find
        // another reader's token behind it, and send that one its PIN.
        const VirtualSlot old = slot;
        slot = {{}, old.slotID, old.slotInfo};
        for (const SlotMember& member : old) {
            if (const LibraryNumber library = renumbering[member.library]; library != kNone) {
                slot.members[slot.memberCount++] = {library, member.realSlot};
                slot.workingSession[library] = old.workingSession[member.library];
            }
        }
    }
    g_ulMetaSlotsCount = 0;
}

void clearSlots()
{
    const CThreadLocker lock(g_arraysAccessCriticalSection);
    mVirtualSlots.fill({});
    g_ulMetaSlotsCount = 0;
}

} // namespace torvik
