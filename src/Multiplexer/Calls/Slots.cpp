#include "Multiplexer/Core/Call.h"
#include "Multiplexer/Core/CriticalSections.h"
#include "Multiplexer/Trace/Formatters.h"

#include <algorithm>

using namespace torvik;

constexpr EntryPoint kGetSlotList{
    .name = "C_GetSlotList",
    .departures = {.buildsSlots = true},
    .entry =
        "-->\n   tokenPresent     = %s,\n   pSlotList        = %p,\n   pulCount         = %p (%ld)\n   ",
    .exit = "<--\n   pSlotList        = %p, {%s}\n   pulCount         = %p (%ld)\n   ",
};

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    const CK_ULONG capacity = valueOr(pulCount, 0);
    const auto work = [&](Call& call) {
        trace(call.record(), kGetSlotList.entry, tokenPresent != CK_FALSE ? "TRUE" : "FALSE",
              pSlotList, pulCount, capacity);
        if (pulCount == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        CK_ULONG count = capacity;
        const CK_RV rv = Internal_C_GetSlotList(tokenPresent, pSlotList, &count);
        *pulCount = rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL ? count : 0;
        return rv;
    };
    const auto exitRecord = [&](const Call& call, CK_RV rv) {
        const CK_ULONG count = valueOr(pulCount, 0);
        trace(call.record(rv), kGetSlotList.exit, pSlotList,
              get_ID_list(pSlotList, call.filledCount(std::min(capacity, count), rv)), pulCount,
              count);
    };
    return Call::route(kGetSlotList, work, exitRecord);
}

constexpr EntryPoint kGetSlotInfo{
    .name = "C_GetSlotInfo",
    .departures = {.exitFollowsFailure = true},
    .entry = "-->\n   slotID = %ld (%ld),\n   pInfo  = %p\n   ",
    .exit = "<--\n   pInfo  = %p\n%s\n   ",
    .failure = "### Internal_C_GetSlotInfo FAILED\n",
};

/// The exit text of the three information calls when there is nothing to show.
constexpr const char* kNoInfo = "<--\n   pInfo  = %p\n   ";

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    const auto exitText = [&](const Call& call, CK_RV rv) {
        return infoText(kGetSlotInfo.exit, kNoInfo, pInfo, call.outputsFilled(rv), get_slot_info);
    };
    const auto work = [&](Call& call) {
        const auto note = [&](CK_RV rv) {
            return Record{"Internal_C_GetSlotInfo", call.library(), rv, RecordType::Note};
        };
        const CThreadLocker lock(g_arraysAccessCriticalSection);
        const CK_SLOT_ID realSlot = call.selectSlot(slotID);
        trace(call.ownRecord(), kGetSlotInfo.entry, slotID, realSlot, pInfo);
        if (pInfo == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        *pInfo = {};
        if (const CK_RV rv = call.reach(CKR_SLOT_ID_INVALID, CKR_SLOT_ID_INVALID); rv != CKR_OK) {
            trace(note(rv), kNoInfo, pInfo);
            return rv;
        }
        trace(note(kNone), kGetSlotInfo.entry, slotID, realSlot, pInfo);
        const CK_RV rv = call.forward<CK_C_GetSlotInfo>(realSlot, pInfo);
        if (call.tracing()) {
            trace(note(rv), "%s", exitText(call, rv));
        }
        return rv;
    };
    const auto exitRecord = [&](const Call& call, CK_RV rv) {
        trace(call.ownRecord(rv), "%s", exitText(call, rv));
    };
    return Call::route(kGetSlotInfo, work, exitRecord);
}

constexpr EntryPoint kGetTokenInfo{
    .name = "C_GetTokenInfo",
    .departures = {.skipsInitialization = true},
    .entry = "-->\n   slotID = %ld ,\n   pInfo  = %p\n   ",
    .exit = "<--\n   pInfo  = %p\n%s\n   ",
    .failure = "### C_GetTokenInfo FAILED\n",
};

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    // Tokens older than this know no CKF_TOKEN_INITIALIZED.
    constexpr CK_VERSION kFirstWithInitializedFlag{2, 10};
    constexpr CK_ULONG kSessionCountLimit = 256;

    if (pInfo == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *pInfo = {};
    const auto work = [&](Call& call) {
        const CThreadLocker lock(g_arraysAccessCriticalSection);
        const CK_SLOT_ID realSlot = call.selectSlot(slotID);
        trace(call.record(), kGetTokenInfo.entry, slotID, pInfo);
        if (const CK_RV rv = call.reach(CKR_SLOT_ID_INVALID); rv != CKR_OK) {
            return rv;
        }
        trace(call.record(), "-->\n   Real slotID = %ld ,", realSlot);
        const CK_RV rv = call.forward<CK_C_GetTokenInfo>(realSlot, pInfo);
        if (rv == CKR_OK && GetTokenP11Version(slotID) < kFirstWithInitializedFlag) {
            pInfo->flags |= CKF_TOKEN_INITIALIZED;
        }
        pInfo->ulMaxSessionCount = std::min(pInfo->ulMaxSessionCount, kSessionCountLimit);
        pInfo->ulMaxRwSessionCount = std::min(pInfo->ulMaxRwSessionCount, kSessionCountLimit);
        return rv;
    };
    const auto exitRecord = [&](const Call& call, CK_RV rv) {
        trace(call.refused() ? call.record(rv) : call.ownRecord(rv), "%s",
              infoText(kGetTokenInfo.exit, kNoInfo, pInfo, call.outputsFilled(rv), get_token_info));
    };
    return Call::route(kGetTokenInfo, work, exitRecord);
}

constexpr EntryPoint kGetMechanismList{
    .name = "C_GetMechanismList",
    .entry =
        "-->\n   slotID            = %ld (%ld),\n   pMechanismList    = %p,\n   pulCount          = %p (%ld)\n   ",
    .exit = "<--\n   pMechanismList    = %p (%s),\n   pulCount          = %p (%ld)\n   ",
    .failure = "###  C_GetMechanismList FAILED\n",
};

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                         CK_ULONG_PTR pulCount)
{
    const CK_ULONG capacity = valueOr(pulCount, 0);
    const auto work = [&](Call& call) {
        const CK_SLOT_ID realSlot = call.selectSlot(slotID);
        trace(call.record(),
              pulCount != nullptr ? kGetMechanismList.entry
                                  : "-->\n   pulCount          = NULL_PTR\n   ",
              slotID, realSlot, pMechanismList, pulCount, capacity);
        return call.forwardToSlot<CK_C_GetMechanismList>(CKR_GENERAL_ERROR, realSlot,
                                                         pMechanismList, pulCount);
    };
    const auto exitRecord = [&](const Call& call, CK_RV rv) {
        if (pulCount == nullptr) {
            trace(call.record(rv), "<--\n   pulCount          = NULL_PTR\n   ");
        } else {
            const CK_ULONG listed = call.filledCount(std::min(capacity, *pulCount), rv);
            trace(call.record(rv), kGetMechanismList.exit, pMechanismList,
                  get_mechanism_list(pMechanismList, listed), pulCount, *pulCount);
        }
    };
    return Call::route(kGetMechanismList, work, exitRecord);
}

constexpr EntryPoint kGetMechanismInfo{
    .name = "C_GetMechanismInfo",
    .entry = "-->\n   slotID = %ld (%ld),\n   type   = %s,\n   pInfo  = %p\n   ",
    .exit = "<--\n   pInfo  = %p\n%s\n   ",
    .failure = "###  C_GetMechanismInfo FAILED\n",
};

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    const auto work = [&](Call& call) {
        const CK_SLOT_ID realSlot = call.selectSlot(slotID);
        if (call.tracing()) {
            trace(call.record(), kGetMechanismInfo.entry, slotID, realSlot,
                  get_mechanism_list(&type, 1), pInfo);
        }
        return call.forwardToSlot<CK_C_GetMechanismInfo>(CKR_GENERAL_ERROR, realSlot, type, pInfo);
    };
    const auto exitRecord = [&](const Call& call, CK_RV rv) {
        trace(call.record(rv), "%s",
              infoText(kGetMechanismInfo.exit, kNoInfo, pInfo, call.outputsFilled(rv),
                       get_mechanism_info));
    };
    return Call::route(kGetMechanismInfo, work, exitRecord);
}

constexpr EntryPoint kInitToken{
    .name = "C_InitToken",
    .entry =
        "-->\n   slotID   =  %ld (%ld),\n   pPin     =  ********,\n   ulPinLen =  **,\n   pLabel   = '%.32s'\n   ",
    .exit = kNoOutput,
    .failure = "###  C_InitToken FAILED\n",
};

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                  CK_UTF8CHAR_PTR pLabel)
{
    const auto work = [&](Call& call) {
        const CK_SLOT_ID realSlot = call.selectSlot(slotID);
        trace(call.record(), kInitToken.entry, slotID, realSlot,
              reinterpret_cast<const char*>(pLabel));
        return call.forwardToSlot<CK_C_InitToken>(CKR_SLOT_ID_INVALID, realSlot, pPin, ulPinLen,
                                                  pLabel);
    };
    const auto exitRecord = [](const Call& call, CK_RV rv) {
        trace(call.record(rv), kInitToken.exit);
    };
    return Call::route(kInitToken, work, exitRecord);
}
