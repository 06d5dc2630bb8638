// The library's exports. As in an ordinary library, its function list and its calls to itself go
// through the dynamic linker, which binds them to whoever offered the name first.

#include "support/ScriptedToken/Answers.h"
#include "support/ScriptedToken/Host.h"

#include <climits>
#include <cstdlib>
#include <tuple>

#include <dlfcn.h>

// Each function with its number of parameters, in the order of the function list.
// clang-format off
#define STANDARD_FUNCTIONS(X) \
    X(C_Initialize, 1) X(C_Finalize, 1) X(C_GetInfo, 1) X(C_GetFunctionList, 1) \
    X(C_GetSlotList, 3) X(C_GetSlotInfo, 2) X(C_GetTokenInfo, 2) X(C_GetMechanismList, 3) \
    X(C_GetMechanismInfo, 3) X(C_InitToken, 4) X(C_InitPIN, 3) X(C_SetPIN, 5) X(C_OpenSession, 5) \
    X(C_CloseSession, 1) X(C_CloseAllSessions, 1) X(C_GetSessionInfo, 2) \
    X(C_GetOperationState, 3) X(C_SetOperationState, 5) X(C_Login, 4) X(C_Logout, 1) \
    X(C_CreateObject, 4) X(C_CopyObject, 5) X(C_DestroyObject, 2) X(C_GetObjectSize, 3) \
    X(C_GetAttributeValue, 4) X(C_SetAttributeValue, 4) X(C_FindObjectsInit, 3) \
    X(C_FindObjects, 4) X(C_FindObjectsFinal, 1) X(C_EncryptInit, 3) X(C_Encrypt, 5) \
    X(C_EncryptUpdate, 5) X(C_EncryptFinal, 3) X(C_DecryptInit, 3) X(C_Decrypt, 5) \
    X(C_DecryptUpdate, 5) X(C_DecryptFinal, 3) X(C_DigestInit, 2) X(C_Digest, 5) \
    X(C_DigestUpdate, 3) X(C_DigestKey, 2) X(C_DigestFinal, 3) X(C_SignInit, 3) X(C_Sign, 5) \
    X(C_SignUpdate, 3) X(C_SignFinal, 3) X(C_SignRecoverInit, 3) X(C_SignRecover, 5) \
    X(C_VerifyInit, 3) X(C_Verify, 5) X(C_VerifyUpdate, 3) X(C_VerifyFinal, 3) \
    X(C_VerifyRecoverInit, 3) X(C_VerifyRecover, 5) X(C_DigestEncryptUpdate, 5) \
    X(C_DecryptDigestUpdate, 5) X(C_SignEncryptUpdate, 5) X(C_DecryptVerifyUpdate, 5) \
    X(C_GenerateKey, 5) X(C_GenerateKeyPair, 8) X(C_WrapKey, 6) X(C_UnwrapKey, 8) \
    X(C_DeriveKey, 6) X(C_SeedRandom, 3) X(C_GenerateRandom, 3) X(C_GetFunctionStatus, 1) \
    X(C_CancelFunction, 1) X(C_WaitForSlotEvent, 3)
#define VENDOR_FUNCTIONS(X) \
    X(C_NRV_GetSpecificParam, 4) X(C_NRV_SetSpecificParam, 4) X(C_NRV_LockUnlock, 2) \
    X(C_SignEx, 7) X(C_SignFinalEx, 7)
// clang-format on

namespace torvik::test {
namespace {

#define LIST_ENTRY(name, count) .name = (name),
CK_NRV_FUNCTION_LIST g_functions{.standard = {.version = {2, 20}, STANDARD_FUNCTIONS(LIST_ENTRY)},
                                 VENDOR_FUNCTIONS(LIST_ENTRY)};

void callOwnExport(CK_SLOT_ID slot)
{
    CK_SLOT_INFO info{};
    C_GetSlotInfo(slot, &info);
}

char g_path[PATH_MAX];
constexpr LoadedCopy kThisCopy{g_path, &g_functions.standard, callOwnExport};

/// The state of a copy that no test has made.
TokenState* g_ownState = nullptr;

[[gnu::constructor]] void onLoad()
{
    Dl_info self{};
    if (dladdr(g_path, &self) == 0 || realpath(self.dli_fname, g_path) == nullptr) {
        g_path[0] = '\0';
    }
}

[[gnu::destructor]] void onUnload()
{
    if (scriptedTokenUnloaded != nullptr) {
        scriptedTokenUnloaded(kThisCopy);
    }
    const auto lock = lockTokens();
    delete g_ownState;
    g_ownState = nullptr;
}

CK_RV receive(const char* name, std::initializer_list<CK_ULONG> arguments)
{
    Call call{.name = name, .arguments = arguments};
    CK_RV rv = CKR_OK;
    if (scriptedTokenCalled != nullptr && scriptedTokenCalled(kThisCopy, call, rv)) {
        return rv;
    }
    if (call.name == "C_GetFunctionList") {
        return handOutFunctions(kThisCopy, call);
    }
    const auto lock = lockTokens();
    if (g_ownState == nullptr) {
        g_ownState = new TokenState("Scripted");
    }
    return carryOut(*g_ownState, call);
}

template <class Function, std::size_t kIndex>
struct Parameter;

template <class... Parameters, std::size_t kIndex>
struct Parameter<CK_RV(Parameters...), kIndex>
    : std::tuple_element<kIndex, std::tuple<Parameters...>> {
};

} // namespace
} // namespace torvik::test

// The definitions take their parameter types from the declarations.
#define EACH_1(F, name) F(name, 0)
#define EACH_2(F, name) EACH_1(F, name), F(name, 1)
#define EACH_3(F, name) EACH_2(F, name), F(name, 2)
#define EACH_4(F, name) EACH_3(F, name), F(name, 3)
#define EACH_5(F, name) EACH_4(F, name), F(name, 4)
#define EACH_6(F, name) EACH_5(F, name), F(name, 5)
#define EACH_7(F, name) EACH_6(F, name), F(name, 6)
#define EACH_8(F, name) EACH_7(F, name), F(name, 7)
#define PARAMETER(name, index) torvik::test::Parameter<decltype(name), index>::type p##index
#define ARGUMENT(name, index) torvik::test::raw(p##index)
#define DEFINITION(name, count)                                                                    \
    CK_RV name(EACH_##count(PARAMETER, name))                                                      \
    {                                                                                              \
        return torvik::test::receive(#name, {EACH_##count(ARGUMENT, name)});                       \
    }

extern "C" {
STANDARD_FUNCTIONS(DEFINITION)
VENDOR_FUNCTIONS(DEFINITION)
}
