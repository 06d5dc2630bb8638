#include "Multiplexer/Core/SessionCall.h"

using namespace torvik;

constexpr EntryPoint kGenerateKey{
    .name = "C_GenerateKey",
    .entry =
        "-->\n   hSession       = %ld (%ld),\n   pMechanism     = %p,\n%s\n   pTemplate      = %p,\n%s\n   ulCount        = %ld,\n   phKey          = %p (%ld)\n   ",
    .exit = "<--\n   phKey          = %p (%ld)\n   ",
    .failure = "###  C_GenerateKey FAILED\n",
};

constexpr Texts kNoGeneratedKey{
    .entry = "-->\n   phKey          = NULL_PTR\n   ",
    .exit = "<--\n   phKey          = NULL_PTR\n   ",
};

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return routeSession<CK_C_GenerateKey>(kGenerateKey, hSession, Mechanism(pMechanism),
                                          Template::forKey(pTemplate, ulCount, CKO_SECRET_KEY),
                                          NewObject(phKey, kNoGeneratedKey));
}

constexpr EntryPoint kGenerateKeyPair{
    .name = "C_GenerateKeyPair",
    // It takes the multi-thread lock, but leaves no operation open to keep it.
    .role = opens(Operation::None),
    .entry =
        "-->\n   hSession                   = %ld (%ld),\n   pMechanism                 = %p,\n   %s\n   pPublicKeyTemplate         = %p,\n   %s\n   ulPublicKeyAttributeCount  = %ld,\n   pPrivateKeyTemplate        = %p,\n   %s\n   ulPrivateKeyAttributeCount = %ld,\n   phPublicKey                = %p (%ld),\n   phPrivateKey               = %p (%ld)\n   ",
    .exit =
        "<--\n   phPublicKey                = %p (%ld),\n   phPrivateKey               = %p (%ld)\n   ",
    .failure = "###  C_GenerateKeyPair FAILED\n",
};

constexpr Texts kNoPublicKey{
    .entry = "-->\n   phPublicKey                = NULL_PTR\n   ",
    .exit = "<--\n   phPublicKey                = NULL_PTR\n   ",
};

constexpr Texts kNoPrivateKey{
    .entry = "-->\n   phPrivateKey               = NULL_PTR\n   ",
    .exit = "<--\n   phPrivateKey               = NULL_PTR\n   ",
};

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return routeSession<CK_C_GenerateKeyPair>(
        kGenerateKeyPair, hSession, Mechanism(pMechanism),
        Template::forKey(pPublicKeyTemplate, ulPublicKeyAttributeCount, CKO_PUBLIC_KEY),
        Template::forKey(pPrivateKeyTemplate, ulPrivateKeyAttributeCount, CKO_PRIVATE_KEY),
        NewObject(phPublicKey, kNoPublicKey), NewObject(phPrivateKey, kNoPrivateKey));
}

constexpr EntryPoint kWrapKey{
    .name = "C_WrapKey",
    .entry =
        "-->\n   hSession                  = %ld (%ld),\n   pMechanism                = %p,\n   %s\n   hWrappingKey              = %ld (%ld),\n   kKey                      = %ld (%ld),\n   pWrappedKey               = %p,\n   pulWrappedKeyLen          = %p (%ld)\n   ",
    .exit =
        "<--\n   pWrappedKey               = %p (%s),\n   pulWrappedKeyLen          = %p (%ld)\n   ",
    .failure = "### C_WrapKey FAILED\n",
};

constexpr Texts kNoWrappedKeyLen{
    .entry = "-->\n   pulWrappedKeyLen  = NULL_PTR\n   ",
    .exit = "<--\n   pulWrappedKeyLen  = NULL_PTR\n   ",
};

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                CK_ULONG_PTR pulWrappedKeyLen)
{
    return routeSession<CK_C_WrapKey>(
        kWrapKey, hSession, Mechanism(pMechanism), Object(hWrappingKey), Object(hKey),
        Output(pWrappedKey, pulWrappedKeyLen, kNoWrappedKeyLen, Shown::Never));
}

constexpr EntryPoint kUnwrapKey{
    .name = "C_UnwrapKey",
    .entry =
        "-->\n   hSession         = %ld (%ld),\n   pMechanism       = %p,\n   %s\n   hUnwrappingKey   = %ld (%ld),\n   pWrappedKey      = %p (%s),\n   ulWrappedKeyLen  = %ld,\n   pTemplate        = %p,\n   %s\n   ulAttributeCount = %ld,\n   phKey            = %p (%ld)\n   ",
    .exit = "<--\n   phKey            = %p (%ld)\n   ",
    .failure = "### C_UnwrapKey FAILED\n",
};

constexpr Texts kNoKey{
    .entry = "-->\n   phKey             = NULL_PTR\n   ",
    .exit = "<--\n   phKey             = NULL_PTR\n   ",
};

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                  CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey)
{
    return routeSession<CK_C_UnwrapKey>(
        kUnwrapKey, hSession, Mechanism(pMechanism), Object(hUnwrappingKey),
        Input(pWrappedKey, ulWrappedKeyLen, Shown::Never),
        Template::forKey(pTemplate, ulAttributeCount, kNone), NewObject(phKey, kNoKey));
}

constexpr EntryPoint kDeriveKey{
    .name = "C_DeriveKey",
    .entry =
        "-->\n   hSession         = %ld (%ld),\n   pMechanism       = %p,\n   %s\n   hBaseKey         = %ld (%ld),\n   pTemplate        = %p,\n   %s\n   ulAttributeCount = %ld,\n   phKey            = %p (%ld)\n   ",
    .exit = "<--\n   phKey            = %p (%ld)\n   ",
    .failure = "### C_DeriveKey FAILED\n",
};

CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                  CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                  CK_OBJECT_HANDLE_PTR phKey)
{
    return routeSession<CK_C_DeriveKey>(
        kDeriveKey, hSession, Mechanism(pMechanism), Object(hBaseKey),
        Template::forKey(pTemplate, ulAttributeCount, kNone), NewObject(phKey, kNoKey));
}
