#include "Multiplexer/Core/SessionCall.h"

using namespace torvik;

constexpr EntryPoint kVerifyInit{
    .name = "C_VerifyInit",
    .role = opens(Operation::Verify),
    .entry =
        "-->\n   hSession   = %ld (%ld),\n   pMechanism = %p,\n%s\n   hKey       = %ld (%ld)\n   ",
    .exit = kNoOutput,
    .failure = "###  C_VerifyInit FAILED\n",
};

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return routeSession<CK_C_VerifyInit>(kVerifyInit, hSession, Mechanism(pMechanism),
                                         Object(hKey));
}

constexpr EntryPoint kVerify{
    .name = "C_Verify",
    .role = closes(Operation::Verify),
    .entry =
        "-->\n   hSession       = %ld (%ld),\n   pData          = %p (%s),\n   ulDataLen      = %ld,\n   pSignature     = %p (%s),\n   ulSignatureLen = %ld\n   ",
    .exit = kNoOutput,
    .failure = "###  C_Verify FAILED\n",
};

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return routeSession<CK_C_Verify>(kVerify, hSession, Input(pData, ulDataLen),
                                     Input(pSignature, ulSignatureLen));
}

constexpr EntryPoint kVerifyUpdate{
    .name = "C_VerifyUpdate",
    .role = continues(Operation::Verify),
    .entry =
        "-->\n   hSession       = %ld (%ld),\n   pPart          = %p (%s),\n   ulPartLen      = %ld\n   ",
    .exit = kNoOutput,
    .failure = "###  C_VerifyUpdate FAILED\n",
};

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return routeSession<CK_C_VerifyUpdate>(kVerifyUpdate, hSession, Input(pPart, ulPartLen));
}

constexpr EntryPoint kVerifyFinal{
    .name = "C_VerifyFinal",
    .role = closes(Operation::Verify),
    .entry =
        "-->\n   hSession       = %ld (%ld),\n   pSignature     = %p (%s),\n   ulSignatureLen = %ld\n   ",
    .exit = kNoOutput,
    .failure = "### C_VerifyFinal FAILED\n",
};

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return routeSession<CK_C_VerifyFinal>(kVerifyFinal, hSession,
                                          Input(pSignature, ulSignatureLen));
}

constexpr EntryPoint kVerifyRecoverInit{
    .name = "C_VerifyRecoverInit",
    .role = opens(Operation::VerifyRecover),
    .entry =
        "-->\n   hSession   = %ld (%ld),\n   pMechanism = %p,\n   %s\n   hKey       = %ld (%ld)\n   ",
    .exit = kNoOutput,
    .failure = "###  C_VerifyRecoverInit FAILED\n",
};

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hKey)
{
    return routeSession<CK_C_VerifyRecoverInit>(kVerifyRecoverInit, hSession, Mechanism(pMechanism),
                                                Object(hKey));
}

constexpr EntryPoint kVerifyRecover{
    .name = "C_VerifyRecover",
    .role = closes(Operation::VerifyRecover),
    .entry =
        "-->\n   hSession            = %ld (%ld),\n   pSignature          = %p (%s),\n   ulSignatureLen      = %ld,\n   pData               = %p,\n   pulDataLen          = %p (%ld)\n   ",
    .exit = "<--\n   pData               = %p (%s),\n   pulDataLen          = %p (%ld)\n   ",
    .failure = "### C_VerifyRecover FAILED\n",
};

constexpr Texts kNoDataLen{
    .entry = "-->\n   pulDataLen       = NULL_PTR\n   ",
    .exit = "<--\n   pulDataLen       = NULL_PTR\n   ",
};

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                      CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return routeSession<CK_C_VerifyRecover>(kVerifyRecover, hSession,
                                            Input(pSignature, ulSignatureLen),
                                            Output(pData, pulDataLen, kNoDataLen));
}
