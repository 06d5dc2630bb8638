#include "Multiplexer/Core/SessionCall.h"
#include "Multiplexer/Operations/Cleartext.h"

using namespace torvik;

constexpr EntryPoint kEncryptInit{
    .name = "C_EncryptInit",
    .role = opens(Operation::Encrypt),
    .entry =
        "-->\n   hSession   = %ld (%ld),\n   pMechanism = %p,\n   %s\n   hKey       = %ld (%ld)\n   ",
    .exit = kNoOutputLine,
    .failure = "###  C_EncryptInit FAILED\n",
};

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return routeSession<CK_C_EncryptInit>(kEncryptInit, hSession, Mechanism(pMechanism),
                                          Object(hKey));
}

constexpr EntryPoint kEncrypt{
    .name = "C_Encrypt",
    .role = closes(Operation::Encrypt),
    .entry =
        "-->\n   hSession                     = %ld (%ld),\n   pData                        = %p (%s),\n   ulDataLen                    = %ld,\n   pEncryptedData               = %p,\n   pulEncryptedDataLen          = %p (%ld)\n   ",
    .exit =
        "<--\n   pEncryptedData               = %p (%s),\n   pulEncryptedDataLen          = %p (%ld)\n",
    .failure = "### C_Encrypt FAILED\n",
};

constexpr Texts kNoEncryptedDataLen{
    .entry = "-->\n   pulEncryptedDataLen = NULL_PTR\n   ",
    .exit = "<--\n   pulEncryptedDataLen = NULL_PTR\n",
};

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    return routeSession<CK_C_Encrypt>(
        kEncrypt, hSession, Cleartext(pData, ulDataLen),
        Output(pEncryptedData, pulEncryptedDataLen, kNoEncryptedDataLen));
}

constexpr EntryPoint kEncryptUpdate{
    .name = "C_EncryptUpdate",
    .role = continues(Operation::Encrypt),
    .entry =
        "-->\n   hSession                     = %ld (%ld),\n   pPart                        = %p (%s),\n   ulPartLen                    = %ld,\n   pEncryptedPart               = %p,\n   pulEncryptedPartLen          = %p (%ld)\n   ",
    .exit =
        "<--\n   pEncryptedPart               = %p (%s),\n   pulEncryptedPartLen          = %p (%ld)\n",
    .failure = "###  C_EncryptUpdate FAILED\n",
};

constexpr Texts kNoEncryptedPartLen{
    .entry = "-->\n   pulEncryptedPartLen = NULL_PTR\n   ",
    .exit = "<--\n   pulEncryptedPartLen = NULL_PTR\n",
};

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return routeSession<CK_C_EncryptUpdate>(
        kEncryptUpdate, hSession, Cleartext(pPart, ulPartLen),
        Output(pEncryptedPart, pulEncryptedPartLen, kNoEncryptedPartLen));
}

constexpr EntryPoint kEncryptFinal{
    .name = "C_EncryptFinal",
    .role = closes(Operation::Encrypt),
    .entry =
        "-->\n   hSession                         = %ld (%ld),\n   pLastEncryptedPart               = %p,\n   pulLastEncryptedPartLen          = %p (%ld)\n   ",
    .exit =
        "<--\n   pLastEncryptedPart               = %p (%s),\n   pulLastEncryptedPartLen          = %p (%ld)\n",
    .failure = "###  C_EncryptFinal FAILED\n",
};

constexpr Texts kNoLastEncryptedPartLen{
    .entry = "-->\n   pulLastEncryptedPartLen = NULL_PTR\n   ",
    .exit = "<--\n   pulLastEncryptedPartLen = NULL_PTR\n",
};

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen)
{
    return routeSession<CK_C_EncryptFinal>(
        kEncryptFinal, hSession,
        Output(pLastEncryptedPart, pulLastEncryptedPartLen, kNoLastEncryptedPartLen));
}

constexpr EntryPoint kDecryptInit{
    .name = "C_DecryptInit",
    .role = opens(Operation::Decrypt),
    .entry =
        "-->\n   hSession   = %ld (%ld),\n   pMechanism = %p,\n   %s\n   hKey       = %ld (%ld)\n   ",
    .exit = kNoOutputLine,
    .failure = "###  C_DecryptInit FAILED\n",
};

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return routeSession<CK_C_DecryptInit>(kDecryptInit, hSession, Mechanism(pMechanism),
                                          Object(hKey));
}

constexpr EntryPoint kDecrypt{
    .name = "C_Decrypt",
    .role = closes(Operation::Decrypt),
    .entry =
        "-->\n   hSession            = %ld (%ld),\n   pEncryptedData      = %p (%s),\n   ulEncryptedDataLen  = %ld,\n   pData               = %p,\n   pulDataLen          = %p (%ld)\n   ",
    .exit = "<--\n   pData               = %p (%s),\n   pulDataLen          = %p (%ld)\n",
    .failure = "###  C_Decrypt FAILED\n",
};

constexpr Texts kNoDataLen{
    .entry = "-->\n   pulDataLen       = NULL_PTR\n   ",
    .exit = "<--\n   pulDataLen       = NULL_PTR\n",
};

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    return routeSession<CK_C_Decrypt>(kDecrypt, hSession, Input(pEncryptedData, ulEncryptedDataLen),
                                      CleartextOutput(pData, pulDataLen, kNoDataLen));
}

constexpr EntryPoint kDecryptUpdate{
    .name = "C_DecryptUpdate",
    .role = continues(Operation::Decrypt),
    .entry =
        "-->\n   hSession            = %ld (%ld),\n   pEncryptedPart      = %p (%s),\n   ulEncryptedPartLen  = %ld,\n   pPart               = %p,\n   pulPartLen          = %p (%ld)\n   ",
    .exit = "<--\n   pPart               = %p (%s),\n   pulPartLen          = %p (%ld)\n",
    .failure = "###  C_DecryptUpdate FAILED\n",
};

constexpr Texts kNoPartLen{
    .entry = "-->\n   pulPartLen       = NULL_PTR\n   ",
    .exit = "<--\n   pulPartLen       = NULL_PTR\n",
};

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    return routeSession<CK_C_DecryptUpdate>(kDecryptUpdate, hSession,
                                            Input(pEncryptedPart, ulEncryptedPartLen),
                                            CleartextOutput(pPart, pulPartLen, kNoPartLen));
}

constexpr EntryPoint kDecryptFinal{
    .name = "C_DecryptFinal",
    .role = closes(Operation::Decrypt),
    .entry =
        "-->\n   hSession                = %ld (%ld),\n   pLastPart               = %p,\n   pulLastPartLen          = %p (%ld)\n   ",
    .exit = "<--\n   pLastPart               = %p (%s),\n   pulLastPartLen          = %p (%ld)\n",
    .failure = "###  C_DecryptFinal FAILED\n",
};

constexpr Texts kNoLastPartLen{
    .entry = "-->\n   pulLastPartLen   = NULL_PTR\n   ",
    .exit = "<--\n   pulLastPartLen   = NULL_PTR\n",
};

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    return routeSession<CK_C_DecryptFinal>(
        kDecryptFinal, hSession, CleartextOutput(pLastPart, pulLastPartLen, kNoLastPartLen));
}
