#pragma once

#include "Multiplexer/Core/LibraryTable.h"

/// The virtual slots: real slots that describe the same reader are members of one. A reader keeps
/// its ID for as long as the module stays initialised. A lookup answers kNone for an ID that names
/// no reader that is present.
namespace torvik {

/// The highest slot ID that an application is given.
constexpr CK_SLOT_ID kMaxSlotID = 255;
constexpr std::size_t kMaxSlotMembers = 4;

/// One library's view of a reader.
struct SlotMember {
    LibraryNumber library;
    CK_SLOT_ID realSlot;

    bool operator==(const SlotMember&) const = default;
};

/// A slot's members, followed by those of earlier builds.
struct SlotMembers {
    std::array<SlotMember, kMaxSlotMembers> members;
    std::size_t memberCount;

    const SlotMember* begin() const { return members.data(); }
    const SlotMember* end() const { return begin() + memberCount; }
};

/// Rebuilds the table from what the libraries report and lists the IDs as C_GetSlotList does. When
/// a library refuses, the table stays as it was.
CK_RV Internal_C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* pSlotList,
                             CK_ULONG* pulCount) noexcept;

void rebuildSlots() noexcept;
void rebuildSlotsIfNone() noexcept;

/// Asks the members of a slot anew whose token answers. That one serves the slot, or else the
/// first. {kNone, kNone} for an ID that the application cannot have.
SlotMember selectSlotMember(CK_SLOT_ID slotID);

SlotMembers getSlotMembers(CK_SLOT_ID slotID);

/// The virtual slot of a real one. A reader that is new since the last rebuild is added.
CK_SLOT_ID GetVirtualSlotFromRealSlotFromDll(CK_SLOT_ID realSlot, LibraryNumber library);

/// The Cryptoki version of the slot's token, asked once; 2.1 when it cannot be read.
CK_VERSION GetTokenP11Version(CK_SLOT_ID slotID);

/// The real handle of the module's own session on the slot in that library; 0 when it has none.
CK_SESSION_HANDLE GetWorkingSessionFromSlot(CK_SLOT_ID slotID, LibraryNumber library);
void SET_WORKING_SESSION(CK_SLOT_ID slotID, LibraryNumber library, CK_SESSION_HANDLE realSession);

/// For a handle that the library has given out again: on no slot is it the module's own any more.
void forgetWorkingSession(LibraryNumber library, CK_SESSION_HANDLE realSession);

void renumberSlots(const Renumbering& renumbering);
void clearSlots();

} // namespace torvik
