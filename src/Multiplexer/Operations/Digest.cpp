#include "Multiplexer/Core/SessionCall.h"

using namespace torvik;

constexpr EntryPoint kDigestInit{
    .name = "C_DigestInit",
    .role = opens(Operation::Digest),
    .entry = "-->\n   hSession   = %ld (%ld),\n   pMechanism = %p\n   %s\n   ",
    .exit = kNoOutputLine,
    .failure = "### C_DigestInit FAILED\n",
};

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    return routeSession<CK_C_DigestInit>(kDigestInit, hSession, Mechanism(pMechanism));
}

constexpr EntryPoint kDigest{
    .name = "C_Digest",
    .role = closes(Operation::Digest),
    .entry =
        "-->\n   hSession             = %ld (%ld),\n   pData                = %p (%s),\n   ulDataLen            = %ld,\n   pDigest              = %p,\n   pulDigesLen          = %p (%ld)\n   ",
    .exit = "<--\n   pDigest              = %p (%s),\n   pulDigesLen          = %p (%ld)\n",
    .failure = "### C_Digest FAILED\n",
};

constexpr Texts kNoDigestLen{
    .entry = "-->\n   pulDigestLen     = NULL_PTR\n   ",
    .exit = "<--\n   pulDigestLen     = NULL_PTR\n",
};

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return routeSession<CK_C_Digest>(kDigest, hSession, Input(pData, ulDataLen),
                                     Output(pDigest, pulDigestLen, kNoDigestLen));
}

constexpr EntryPoint kDigestUpdate{
    .name = "C_DigestUpdate",
    .role = continues(Operation::Digest),
    .entry = "-->\n   hSession  = %ld (%ld),\n   pPart     = %p (%s),\n   ulPartLen = %ld\n   ",
    .exit = kNoOutputLine,
    .failure = "### C_DigestUpdate FAILED\n",
};

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return routeSession<CK_C_DigestUpdate>(kDigestUpdate, hSession, Input(pPart, ulPartLen));
}

constexpr EntryPoint kDigestKey{
    .name = "C_DigestKey",
    .role = continues(Operation::Digest),
    .entry = "-->\n   hSession = %ld (%ld),\n   kKey     = %ld (%ld)\n   ",
    .exit = kNoOutputLine,
    .failure = "### C_DigestKey FAILED\n",
};

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    return routeSession<CK_C_DigestKey>(kDigestKey, hSession, Object(hKey));
}

constexpr EntryPoint kDigestFinal{
    .name = "C_DigestFinal",
    .role = closes(Operation::Digest),
    .entry =
        "-->\n   hSession              = %ld (%ld),\n   pDigest               = %p,\n   pulDigestLen          = %p (%ld)\n   ",
    .exit = "<--\n   pDigest               = %p (%s),\n   pulDigestLen          = %p (%ld)\n",
    .failure = "### C_DigestFinal FAILED\n",
};

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return routeSession<CK_C_DigestFinal>(kDigestFinal, hSession,
                                          Output(pDigest, pulDigestLen, kNoDigestLen));
}
