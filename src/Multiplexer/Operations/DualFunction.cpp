#include "Multiplexer/Core/SessionCall.h"
#include "Multiplexer/Operations/Cleartext.h"

using namespace torvik;

constexpr EntryPoint kDigestEncryptUpdate{
    .name = "C_DigestEncryptUpdate",
    .role = continues(Operation::Digest | Operation::Encrypt),
    .entry =
        "-->\n   hSession                     = %ld (%ld),\n   pPart                        = %p (%s),\n   ulPartLen                    = %ld,\n   pEncryptedPart               = %p,\n   pulEncryptedPartLen          = %p (%ld)\n   ",
    .exit =
        "<--\n   pEncryptedPart               = %p (%s),\n   pulEncryptedPartLen          = %p (%ld)\n   ",
    .failure = "### C_DigestEncryptUpdate FAILED\n",
};

constexpr Texts kNoEncryptedPartLen{
    .entry = "-->\n   pulEncryptedPartLen = NULL_PTR\n   ",
    .exit = "<--\n   pulEncryptedPartLen = NULL_PTR\n   ",
};

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return routeSession<CK_C_DigestEncryptUpdate>(
        kDigestEncryptUpdate, hSession, Cleartext(pPart, ulPartLen),
        Output(pEncryptedPart, pulEncryptedPartLen, kNoEncryptedPartLen));
}

constexpr EntryPoint kDecryptDigestUpdate{
    .name = "C_DecryptDigestUpdate",
    .role = continues(Operation::Decrypt | Operation::Digest),
    .entry =
        "-->\n   hSession            = %ld (%ld),\n   pEncryptedPart      = %p (%s),\n   ulEncryptedPartLen  = %ld,\n   pPart               = %p,\n   pulPartLen          = %p (%ld)\n   ",
    .exit = "<--\n   pPart               = %p (%s),\n   pulPartLen          = %p (%ld)\n   ",
    .failure = "###  C_DecryptDigestUpdate FAILED\n",
};

constexpr Texts kNoPartLen{
    .entry = "-->\n   pulPartLen       = NULL_PTR\n   ",
    .exit = "<--\n   pulPartLen       = NULL_PTR\n   ",
};

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    return routeSession<CK_C_DecryptDigestUpdate>(kDecryptDigestUpdate, hSession,
                                                  Input(pEncryptedPart, ulEncryptedPartLen),
                                                  CleartextOutput(pPart, pulPartLen, kNoPartLen));
}

constexpr EntryPoint kSignEncryptUpdate{
    .name = "C_SignEncryptUpdate",
    .role = continues(Operation::Sign | Operation::Encrypt),
    .entry =
        "-->\n   hSession                     = %ld (%ld),\n   pPart                        = %p (%s),\n   ulPartLen                    = %ld,\n   pEncryptedPart               = %p,\n   pulEncryptedPartLen          = %p (%ld)\n   ",
    .exit =
        "<--\n   pEncryptedPart               = %p (%s),\n   pulEncryptedPartLen          = %p (%ld)\n   ",
    .failure = "### C_SignEncryptUpdate FAILED\n",
};

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                          CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    return routeSession<CK_C_SignEncryptUpdate>(
        kSignEncryptUpdate, hSession, Cleartext(pPart, ulPartLen),
        Output(pEncryptedPart, pulEncryptedPartLen, kNoEncryptedPartLen));
}

constexpr EntryPoint kDecryptVerifyUpdate{
    .name = "C_DecryptVerifyUpdate",
    .role = continues(Operation::Decrypt | Operation::Verify),
    .entry =
        "-->\n   hSession            = %ld (%ld),\n   pEncryptedPart      = %p (%s),\n   ulEncryptedPartLen  = %ld,\n   pPart               = %p,\n   pulPartLen          = %p (%ld)\n   ",
    .exit = "<--\n   pPart               = %p (%s),\n   pulPartLen          = %p (%ld)\n   ",
    .failure = "### C_DecryptVerifyUpdate FAILED\n",
};

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    return routeSession<CK_C_DecryptVerifyUpdate>(kDecryptVerifyUpdate, hSession,
                                                  Input(pEncryptedPart, ulEncryptedPartLen),
                                                  CleartextOutput(pPart, pulPartLen, kNoPartLen));
}
