#include "Multiplexer/Core/Ruva2Std.h"
#include "Multiplexer/Core/SessionCall.h"
#include "Multiplexer/KeyContainers/Rules.h"

using namespace torvik;

namespace {

/// Fills in the name of the user type.
class UserType final : public Argument {
public:
    explicit UserType(CK_USER_TYPE type) : m_type(type) {}
    auto forwarded() const { return std::tuple(m_type); }

    void describeEntry(Format& format) const noexcept override
    {
        constexpr std::array kNames{"CKU_SO", "CKU_USER", "CKU_CONTEXT_SPECIFIC"};
        format << (m_type < kNames.size() ? kNames[m_type] : "Unknown user type");
    }

private:
    CK_USER_TYPE m_type;
};

} // namespace

constexpr EntryPoint kInitPIN{
    .name = "C_InitPIN",
    .departures = {.keepsSession = true},
    .entry = "-->\n   hSession = %ld (%ld),\n   pPin     = ********,\n   ulPinLen = **\n   ",
    .exit = kNoOutput,
    .failure = "### C_InitPIN FAILED\n",
};

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return routeSession<CK_C_InitPIN>(kInitPIN, hSession, Pin(pPin, ulPinLen));
}

constexpr EntryPoint kSetPIN{
    .name = "C_SetPIN",
    .departures = {.keepsSession = true},
    .entry =
        "-->\n   hSession = %ld (%ld),\n   pOldPin  = ********,\n   ulOldLen = **,\n   pNewPin  = ********,\n   ulNewLen = **\n   ",
    .exit = kNoOutput,
    .failure = "### C_SetPIN FAILED\n",
};

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    return routeSessionWork(kSetPIN, hSession, {}, [&](Call& call) {
        const CK_RV rv =
            call.forward<CK_C_SetPIN>(call.session().real, pOldPin, ulOldLen, pNewPin, ulNewLen);
        if (rv == CKR_OK && rebuildsAfterSetPin()) {
            KC_ReinitializeRules(hSession, {.updateDefault = true, .tokenMode = true});
        }
        return rv;
    });
}

constexpr EntryPoint kGetOperationState{
    .name = "C_GetOperationState",
    .departures = {.exitNamesLibrary = true},
    .entry =
        "-->\n   hSession                      = %ld (%ld),\n   pOperationState               = %p,\n   pulOperationStateLen          = %p (%ld)\n   ",
    .exit =
        "<--\n   pOperationState               = %p (%s),\n   pulOperationStateLen          = %p (%ld)\n   ",
    .failure = "### C_GetOperationState FAILED\n",
};

constexpr Texts kNoOperationStateLen{
    .entry = "-->\n   pulOperationStateLen = NULL_PTR\n   ",
    .exit = "<--\n   pulOperationStateLen = NULL_PTR\n   ",
};

CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG_PTR pulOperationStateLen)
{
    return routeSession<CK_C_GetOperationState>(
        kGetOperationState, hSession,
        Output(pOperationState, pulOperationStateLen, kNoOperationStateLen));
}

constexpr EntryPoint kSetOperationState{
    .name = "C_SetOperationState",
    .departures = {.refusalRepeatsEntry = true},
    .entry =
        "-->\n   hSession            = %ld (%ld),\n   pOperationState     = %p (%s),\n   ulOperationStateLen = %ld,\n   hEncryptionKey      = %ld,\n   hAuthenticationKey  = %ld\n   ",
    .exit = kNoOutput,
    .failure = "###  C_SetOperationState FAILED\n",
};

CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                          CK_OBJECT_HANDLE hAuthenticationKey)
{
    return routeSession<CK_C_SetOperationState>(kSetOperationState, hSession,
                                                Input(pOperationState, ulOperationStateLen),
                                                Object(hEncryptionKey, Object::VirtualHandle),
                                                Object(hAuthenticationKey, Object::VirtualHandle));
}

constexpr EntryPoint kLogin{
    .name = "C_Login",
    .departures = {.exitNamesLibrary = true},
    .entry =
        "-->\n   hSession = %ld (%ld),\n   userType = %s,\n   pPin     = ********,\n   ulPinLen = **\n   ",
    .exit = kNoOutput,
    .failure = "###  C_Login FAILED\n",
};

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
              CK_ULONG ulPinLen)
{
    return routeSession<CK_C_Login>(kLogin, hSession, UserType(userType), Pin(pPin, ulPinLen));
}

constexpr EntryPoint kLogout{
    .name = "C_Logout",
    .entry = "-->\n   hSession = %ld (%ld)\n   ",
    .exit = kNoOutput,
    .failure = "###  C_Logout FAILED\n",
};

CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return routeSession<CK_C_Logout>(kLogout, hSession);
}
