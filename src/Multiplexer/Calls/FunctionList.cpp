#include "Multiplexer/Core/CriticalSections.h"
#include "Multiplexer/Core/ModuleState.h"
#include "Multiplexer/Trace/CommandTimers.h"
#include "Multiplexer/Trace/Record.h"

#include <torvik/vendor.h>

using namespace torvik;

extern "C" {
/// Filled by the first C_GetFunctionList. The vendor entries stay null: those calls are reached by
/// name.
TORVIK_EXPORT CK_NRV_FUNCTION_LIST pFunctionList;
}

namespace {

constexpr CK_FUNCTION_LIST kStandardFunctions{
    .version = {2, 1},
    .C_Initialize = C_Initialize,
    .C_Finalize = C_Finalize,
    .C_GetInfo = C_GetInfo,
    .C_GetFunctionList = C_GetFunctionList,
    .C_GetSlotList = C_GetSlotList,
    .C_GetSlotInfo = C_GetSlotInfo,
    .C_GetTokenInfo = C_GetTokenInfo,
    .C_GetMechanismList = C_GetMechanismList,
    .C_GetMechanismInfo = C_GetMechanismInfo,
    .C_InitToken = C_InitToken,
    .C_InitPIN = C_InitPIN,
    .C_SetPIN = C_SetPIN,
    .C_OpenSession = C_OpenSession,
    .C_CloseSession = C_CloseSession,
    .C_CloseAllSessions = C_CloseAllSessions,
    .C_GetSessionInfo = C_GetSessionInfo,
    .C_GetOperationState = C_GetOperationState,
    .C_SetOperationState = C_SetOperationState,
    .C_Login = C_Login,
    .C_Logout = C_Logout,
    .C_CreateObject = C_CreateObject,
    .C_CopyObject = C_CopyObject,
    .C_DestroyObject = C_DestroyObject,
    .C_GetObjectSize = C_GetObjectSize,
    .C_GetAttributeValue = C_GetAttributeValue,
    .C_SetAttributeValue = C_SetAttributeValue,
    .C_FindObjectsInit = C_FindObjectsInit,
    .C_FindObjects = C_FindObjects,
    .C_FindObjectsFinal = C_FindObjectsFinal,
    .C_EncryptInit = C_EncryptInit,
    .C_Encrypt = C_Encrypt,
    .C_EncryptUpdate = C_EncryptUpdate,
    .C_EncryptFinal = C_EncryptFinal,
    .C_DecryptInit = C_DecryptInit,
    .C_Decrypt = C_Decrypt,
    .C_DecryptUpdate = C_DecryptUpdate,
    .C_DecryptFinal = C_DecryptFinal,
    .C_DigestInit = C_DigestInit,
    .C_Digest = C_Digest,
    .C_DigestUpdate = C_DigestUpdate,
    .C_DigestKey = C_DigestKey,
    .C_DigestFinal = C_DigestFinal,
    .C_SignInit = C_SignInit,
    .C_Sign = C_Sign,
    .C_SignUpdate = C_SignUpdate,
    .C_SignFinal = C_SignFinal,
    .C_SignRecoverInit = C_SignRecoverInit,
    .C_SignRecover = C_SignRecover,
    .C_VerifyInit = C_VerifyInit,
    .C_Verify = C_Verify,
    .C_VerifyUpdate = C_VerifyUpdate,
    .C_VerifyFinal = C_VerifyFinal,
    .C_VerifyRecoverInit = C_VerifyRecoverInit,
    .C_VerifyRecover = C_VerifyRecover,
    .C_DigestEncryptUpdate = C_DigestEncryptUpdate,
    .C_DecryptDigestUpdate = C_DecryptDigestUpdate,
    .C_SignEncryptUpdate = C_SignEncryptUpdate,
    .C_DecryptVerifyUpdate = C_DecryptVerifyUpdate,
    .C_GenerateKey = C_GenerateKey,
    .C_GenerateKeyPair = C_GenerateKeyPair,
    .C_WrapKey = C_WrapKey,
    .C_UnwrapKey = C_UnwrapKey,
    .C_DeriveKey = C_DeriveKey,
    .C_SeedRandom = C_SeedRandom,
    .C_GenerateRandom = C_GenerateRandom,
    .C_GetFunctionStatus = C_GetFunctionStatus,
    .C_CancelFunction = C_CancelFunction,
    .C_WaitForSlotEvent = C_WaitForSlotEvent,
};

bool g_listIsFilled;

} // namespace

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    constexpr CK_ULONG kNoLibrary = 0;

    const ActiveCall active;
    if (g_bUnloaded != 0 || isSecondCopy()) {
        return CKR_FUNCTION_FAILED;
    }
    const CThreadLocker lock(g_globalCriticalSection);
    startCommand();
    if (ppFunctionList == nullptr) {
        trace({__func__, kNoLibrary}, "-->\n   ppFunctionList = NULL_PTR\n   ");
        stopCommand();
        trace({__func__, kNoLibrary, CKR_ARGUMENTS_BAD, RecordType::Error},
              "<--\n   ppFunctionList = NULL_PTR\n   ");
        return CKR_ARGUMENTS_BAD;
    }
    trace({__func__, kNoLibrary}, "-->\n   ppFunctionList = %p\n   ", ppFunctionList);
    if (!g_listIsFilled) {
        pFunctionList.standard = kStandardFunctions;
        g_listIsFilled = true;
    }
    *ppFunctionList = &pFunctionList.standard;
    stopCommand();
    trace({__func__, kNoLibrary, CKR_OK}, "<--\n   ppFunctionList = %p\n   ", ppFunctionList);
    return CKR_OK;
}
