/// What the Torvik multiplexer offers beyond PKCS#11.
#pragma once

#include "cryptoki.h"

// Objects and attributes

#define CKO_KEYSET 0x80000001UL

#define CKA_KEYSET 0x80000001UL
#define CKA_EXCHANGE 0x80000002UL
#define CKA_QM 0x80000003UL
/// The public point of an EC private key.
#define CKA_NRV_EC_POINT 0x80000004UL

// Parameter types of C_NRV_GetSpecificParam and C_NRV_SetSpecificParam

/// Set: turns the token's own lock on. Answered by the token library.
#define NRV_PARAM_TOKEN_LOCK 20UL
/// Set: turns the token's own lock off. Answered by the token library.
#define NRV_PARAM_TOKEN_UNLOCK 21UL
/// Get: the token's Cryptoki version, a CK_VERSION. Answered by the token library.
#define NRV_PARAM_CRYPTOKI_VERSION 24UL
/// Set, on a session: makes the key container named by the value the default one.
#define NRV_PARAM_DEFAULT_CONTAINER 40UL
/// Set, on a session: rebuilds the key containers. The value is one byte, CK_TRUE to update the
/// default container too.
#define NRV_PARAM_REBUILD_CONTAINERS 41UL
/// Get: the zero-terminated short name of the slot's library, such as "foo" for libfoo.so.
#define NRV_PARAM_LIBRARY_NAME 50UL

// Flags of C_NRV_LockUnlock

/// Holds up the calls that reach a token, and says so through C_WaitForSlotEvent.
#define NRV_PKCS_LOCK 0x10UL
#define NRV_PKCS_UNLOCK 0x11UL
/// Holds up only the calls that may run the key container rules.
#define NRV_PKCS_LOCK_RULES 0x12UL
#define NRV_PKCS_UNLOCK_RULES 0x13UL
/// Holds up the calls that reach a token and the polling for slot events, without saying so.
#define NRV_PKCS_SIMPLE_LOCK 0x16UL
#define NRV_PKCS_SIMPLE_UNLOCK 0x17UL

// A non-null pReserved of C_WaitForSlotEvent points to one byte, which receives news of
// NRV_PKCS_LOCK. While that lock is held, and once after it has gone, the call answers CKR_NO_EVENT
// without waiting.

#define NRV_LOCK_UNCHANGED 0
#define NRV_LOCK_TAKEN 1
#define NRV_LOCK_RELEASED 2

/// The room that C_GetErrorMsg needs, the terminating zero included.
#define NRV_ERROR_MSG_SIZE 174

#pragma GCC visibility push(default)

#ifdef __cplusplus
extern "C" {
#endif

/// Reads a parameter of the slot `ulTarget`; a null `pValue` asks for its length. A type that the
/// multiplexer does not answer itself goes to the slot's library.
CK_RV C_NRV_GetSpecificParam(CK_ULONG ulTarget, CK_ULONG ulType, CK_ULONG_PTR pulLength,
                             CK_VOID_PTR pValue);

/// Writes a parameter. `ulTarget` is a session for the two key container types; for any other type
/// it is a slot, whose library receives the call.
CK_RV C_NRV_SetSpecificParam(CK_ULONG ulTarget, CK_ULONG ulType, CK_ULONG ulLength,
                             CK_VOID_PTR pValue);

/// Takes or gives back a lock that outlasts the call and binds every process using the module.
/// `flags` is one NRV_PKCS_ value. `ulTimeout` is only traced: the wait has no limit.
CK_RV C_NRV_LockUnlock(CK_FLAGS flags, CK_ULONG ulTimeout);

/// Ends a signing operation with two signatures, the card's and the terminal's. Their meaning is
/// that of the token library's call of the same name.
CK_RV C_SignEx(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pCardSign, CK_ULONG_PTR pulCardSignLen, CK_BYTE_PTR pTermSign,
               CK_ULONG_PTR pulTermSignLen);

/// Like C_SignEx, for a multi-part operation.
CK_RV C_SignFinalEx(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pCardSign, CK_ULONG_PTR pulCardSignLen, CK_BYTE_PTR pTermSign,
                    CK_ULONG_PTR pulTermSignLen);

typedef __typeof__(C_NRV_GetSpecificParam)* CK_C_NRV_GetSpecificParam;
typedef __typeof__(C_NRV_SetSpecificParam)* CK_C_NRV_SetSpecificParam;
typedef __typeof__(C_NRV_LockUnlock)* CK_C_NRV_LockUnlock;
typedef __typeof__(C_SignEx)* CK_C_SignEx;
typedef __typeof__(C_SignFinalEx)* CK_C_SignFinalEx;

/// The standard function list followed by the calls above.
typedef struct CK_NRV_FUNCTION_LIST {
    CK_FUNCTION_LIST standard;
    CK_C_NRV_GetSpecificParam C_NRV_GetSpecificParam;
    CK_C_NRV_SetSpecificParam C_NRV_SetSpecificParam;
    CK_C_NRV_LockUnlock C_NRV_LockUnlock;
    CK_C_SignEx C_SignEx;
    CK_C_SignFinalEx C_SignFinalEx;
} CK_NRV_FUNCTION_LIST;

#ifdef __cplusplus
}

// These three have C++ linkage: their symbols carry their argument types.

/// Writes the text of the return code `rv` to `buffer`, which holds NRV_ERROR_MSG_SIZE bytes.
CK_RV C_GetErrorMsg(unsigned long rv, char* buffer);

/// With a null `name`, loads the configured token libraries. Any other name does nothing.
CK_RV C_AddPkcsLib(unsigned char* name);

/// With a null `name`, unloads every token library. Any other name does nothing.
CK_RV C_RemovePkcsLib(unsigned char* name);
#endif

#pragma GCC visibility pop
