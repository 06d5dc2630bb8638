#include "Multiplexer/Core/SessionCall.h"

using namespace torvik;

constexpr EntryPoint kSignInit{
    .name = "C_SignInit",
    .role = opens(Operation::Sign),
    .entry =
        "-->\n   hSession   = %ld (%ld),\n   pMechanism = %p,\n   %s\n   hKey       = %ld (%ld)\n   ",
    .exit = kNoOutputLine,
    .failure = "### C_SignInit FAILED\n",
};

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return routeSession<CK_C_SignInit>(kSignInit, hSession, Mechanism(pMechanism), Object(hKey));
}

constexpr EntryPoint kSign{
    .name = "C_Sign",
    .role = closes(Operation::Sign),
    .entry =
        "-->\n   hSession                 = %ld (%ld),\n   pData                    = %p (%s),\n   ulDataLen                = %ld,\n   pSignature               = %p,\n   pulSignatureLen          = %p (%ld)\n   ",
    .exit = "<--\n   pSignature               = %p (%s),\n   pulSignatureLen          = %p (%ld)\n",
    .failure = "###  C_Sign FAILED\n",
};

constexpr Texts kNoSignatureLen{
    .entry = "-->\n   pulSignatureLen  = NULL_PTR\n   ",
    .exit = "<--\n   pulSignatureLen  = NULL_PTR\n",
};

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return routeSession<CK_C_Sign>(kSign, hSession, Input(pData, ulDataLen),
                                   Output(pSignature, pulSignatureLen, kNoSignatureLen));
}

constexpr EntryPoint kSignUpdate{
    .name = "C_SignUpdate",
    .role = continues(Operation::Sign),
    .entry = "-->\n   hSession  = %ld (%ld),\n   pPart     = %p (%s),\n   ulPartLen = %ld\n   ",
    .exit = kNoOutputLine,
    .failure = "### C_SignUpdate FAILED\n",
};

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return routeSession<CK_C_SignUpdate>(kSignUpdate, hSession, Input(pPart, ulPartLen));
}

constexpr EntryPoint kSignFinal{
    .name = "C_SignFinal",
    .role = closes(Operation::Sign),
    .entry =
        "-->\n   hSession                 = %ld (%ld),\n   pSignature               = %p,\n   pulSignatureLen          = %p (%ld)\n   ",
    .exit = "<--\n   pSignature               = %p (%s),\n   pulSignatureLen          = %p (%ld)\n",
    .failure = "###  C_SignFinal FAILED\n",
};

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return routeSession<CK_C_SignFinal>(kSignFinal, hSession,
                                        Output(pSignature, pulSignatureLen, kNoSignatureLen));
}

constexpr EntryPoint kSignRecoverInit{
    .name = "C_SignRecoverInit",
    .role = opens(Operation::SignRecover),
    .entry =
        "-->\n   hSession   = %ld (%ld),\n   pMechanism = %p,\n   %s\n   hKey       = %ld (%ld)\n   ",
    .exit = kNoOutputLine,
    .failure = "### C_SignRecoverInit FAILED\n",
};

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey)
{
    return routeSession<CK_C_SignRecoverInit>(kSignRecoverInit, hSession, Mechanism(pMechanism),
                                              Object(hKey));
}

constexpr EntryPoint kSignRecover{
    .name = "C_SignRecover",
    .role = closes(Operation::SignRecover),
    .entry =
        "-->\n   hSession                 = %ld (%ld),\n   pData                    = %p (%s),\n   ulDataLen                = %ld,\n   pSignature               = %p,\n   pulSignatureLen          = %p (%ld)\n   ",
    .exit =
        "<--\n   pSignature               = %p (%s),\n   pulSignatureLen          = %p (%ld)\n   ",
    .failure = "###  C_SignRecover FAILED\n",
};

constexpr Texts kNoRecoverableLen{
    .entry = "-->\n   pulSignatureLen  = NULL_PTR\n   ",
    .exit = "<--\n   pulSignatureLen  = NULL_PTR\n   ",
};

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return routeSession<CK_C_SignRecover>(kSignRecover, hSession, Input(pData, ulDataLen),
                                          Output(pSignature, pulSignatureLen, kNoRecoverableLen));
}
