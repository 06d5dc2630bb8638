#include "Multiplexer/Core/Call.h"
#include "Multiplexer/Core/Initialisation.h"
#include "Multiplexer/Core/Libraries.h"
#include "Multiplexer/Core/ModuleState.h"
#include "Multiplexer/Trace/Formatters.h"

using namespace torvik;

CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    const ActiveCall active;
    // As a module whose load work failed.
    if (isSecondCopy()) {
        return CKR_GENERAL_ERROR;
    }
    return active.refused() ? CKR_FUNCTION_FAILED
                            : initialize(static_cast<CK_C_INITIALIZE_ARGS_PTR>(pInitArgs));
}

CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    const ActiveCall active;
    return active.refused() ? CKR_FUNCTION_FAILED : finalize(pReserved);
}

constexpr EntryPoint kGetInfo{
    .name = "C_GetInfo",
    .departures = {.buildsSlots = true},
    .entry = "-->\n   pInfo = %p\n   ",
    .exit = "<--\n   pInfo = %p\n   %s\n   ",
};

constexpr const char* kNoInfo = "<--\n   pInfo = %p\n   ";

CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    const auto work = [&](Call& call) {
        trace(call.record(), kGetInfo.entry, pInfo);
        rebuildSlotsIfNone();
        return Internal_C_GetInfo(pInfo);
    };
    const auto exitRecord = [&](const Call& call, CK_RV rv) {
        const auto fields = [](const CK_INFO* info) {
            return info != nullptr ? get_info(info) : argumentText("NULL_PTR");
        };
        trace(call.record(rv), "%s",
              infoText(kGetInfo.exit, kNoInfo, pInfo, call.outputsFilled(rv), fields));
    };
    return Call::route(kGetInfo, work, exitRecord);
}

CK_RV C_AddPkcsLib(unsigned char* name)
{
    const ActiveCall active;
    if (active.refused()) {
        return CKR_FUNCTION_FAILED;
    }
    if (PkcsCount == kMaxLibraries) {
        return CKR_GENERAL_ERROR;
    }
    return name != nullptr ? CKR_OK : loadLibraries();
}

CK_RV C_RemovePkcsLib(unsigned char* name)
{
    if (const ActiveCall active; !active.refused()) {
        endAllOperations();
        if (name == nullptr) {
            unloadLibraries();
        }
    }
    return CKR_OK;
}

/// Part of the binary interface only: there are no console events to handle here.
extern "C" TORVIK_EXPORT int CtrlHandler()
{
    return 0;
}
