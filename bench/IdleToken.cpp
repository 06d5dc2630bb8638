// A token library that does nothing, so that a call through the module costs only the module.

#include <torvik/cryptoki.h>

namespace {

CK_ULONG g_lastHandle;

CK_RV newHandle(CK_ULONG* handle)
{
    *handle = ++g_lastHandle;
    return CKR_OK;
}

} // namespace

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name): the arguments are not used

CK_RV C_Initialize(CK_VOID_PTR)
{
    return CKR_OK;
}

CK_RV C_Finalize(CK_VOID_PTR)
{
    return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    pInfo->cryptokiVersion = {2, 20};
    return CKR_OK;
}

CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR, CK_ULONG_PTR pulCount)
{
    *pulCount = 1;
    return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID, CK_SLOT_INFO_PTR pInfo)
{
    pInfo->flags = CKF_TOKEN_PRESENT;
    return CKR_OK;
}

CK_RV C_OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR phSession)
{
    return newHandle(phSession);
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR)
{
    return CKR_OK;
}

CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR phObject)
{
    return newHandle(phObject);
}

CK_RV C_SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return CKR_OK;
}

// NOLINTEND(readability-inconsistent-declaration-parameter-name)
