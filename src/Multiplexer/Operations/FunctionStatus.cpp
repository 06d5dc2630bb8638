#include "Multiplexer/Core/SessionCall.h"

using namespace torvik;

constexpr EntryPoint kGetFunctionStatus{
    .name = "C_GetFunctionStatus",
    .entry = "-->\n   hSession = %ld (%ld)\n   ",
    .exit = kNoOutput,
    .failure = "### C_GetFunctionStatus FAILED\n",
};

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession)
{
    return routeSession<CK_C_GetFunctionStatus>(kGetFunctionStatus, hSession);
}

constexpr EntryPoint kCancelFunction{
    .name = "C_CancelFunction",
    .entry = "-->\n   hSession = %ld (%ld)\n   ",
    .exit = kNoOutput,
    .failure = "### C_CancelFunction FAILED\n",
};

CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession)
{
    return routeSession<CK_C_CancelFunction>(kCancelFunction, hSession);
}
