#include "Multiplexer/Core/Call.h"
#include "Multiplexer/Core/Ruva2Std.h"
#include "Multiplexer/KeyContainers/Rules.h"
#include "Multiplexer/Trace/Formatters.h"

#include <algorithm>
#include <string_view>
#include <utility>

using namespace torvik;

namespace {

/// "foo.1" for "/usr/lib/libfoo.1.so".
std::string_view shortName(std::string_view path)
{
    const std::size_t backslash = path.rfind('\\');
    const std::size_t separator = backslash != path.npos ? backslash : path.rfind('/');
    path.remove_prefix(separator != path.npos ? separator + 1 : 0);
    if (constexpr std::string_view kPrefix = "lib"; path.starts_with(kPrefix)) {
        path.remove_prefix(kPrefix.size());
    }
    return path.substr(0, path.rfind('.'));
}

CK_RV getLibraryName(LibraryNumber library, CK_ULONG_PTR pulLength, CK_VOID_PTR pValue)
{
    if (pulLength == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    const std::string_view name = shortName(szPkcsLibName[library]);
    const CK_ULONG capacity = std::exchange(*pulLength, name.size() + 1);
    if (pValue == nullptr) {
        return CKR_OK;
    }
    if (capacity <= name.size()) {
        return CKR_BUFFER_TOO_SMALL;
    }
    *std::ranges::copy(name, static_cast<char*>(pValue)).out = '\0';
    return CKR_OK;
}

constexpr EntryPoint kGetSpecificParam{
    .name = "C_NRV_GetSpecificParam",
    .entry =
        "-->\n   ulTarget  = %ld,\n   ulType    = %ld,\n   pulLength = %p (%ld),\n   pValue    = %p\n   ",
    .exit = "<--\n   pulLength = %p (%ld),\n   pValue    = %p (%s)\n   ",
    .failure = "### C_NRV_GetSpecificParam FAILED\n",
};

constexpr EntryPoint kSetSpecificParam{
    .name = "C_NRV_SetSpecificParam",
    .departures = {.takesRules = true, .failureType = RecordType::Error},
    .entry =
        "-->\n   ulTarget  = %ld,\n   ulType    = %ld,\n   ulLength  = %ld,\n   pValue    = %p\n   ",
    .exit = kNoOutput,
    .failure = "### C_NRV_SetSpecificParam FAILED\n",
};

CK_RV setInLibrary(Call& call, CK_SLOT_ID slotID, CK_ULONG ulType, CK_ULONG ulLength,
                   CK_VOID_PTR pValue)
{
    const CK_SLOT_ID realSlot = call.selectSlot(slotID);
    trace(call.ownRecord(), " ");
    trace(call.record(kNone, RecordType::Note), kSetSpecificParam.entry, slotID, ulType, ulLength,
          pValue);
    const CK_RV rv = call.forwardToSlot<CK_C_NRV_SetSpecificParam>(CKR_GENERAL_ERROR, realSlot,
                                                                   ulType, ulLength, pValue);
    if (call.forwarded()) {
        trace(call.record(rv, RecordType::Note), kSetSpecificParam.exit);
    }
    return rv;
}

} // namespace

CK_RV C_NRV_GetSpecificParam(CK_ULONG ulTarget, CK_ULONG ulType, CK_ULONG_PTR pulLength,
                             CK_VOID_PTR pValue)
{
    const CK_ULONG capacity = valueOr(pulLength, 0);
    const auto answersItself = [&](const Call& call) {
        return ulType == NRV_PARAM_LIBRARY_NAME && call.library() != kNone;
    };
    const auto entryRecord = [&](const Call& call, CK_RV rv) {
        trace(call.record(rv), kGetSpecificParam.entry, ulTarget, ulType, pulLength,
              valueOr(pulLength, 0), pValue);
    };
    const auto work = [&](Call& call) {
        const CK_SLOT_ID realSlot = call.selectSlot(ulTarget);
        entryRecord(call, kNone);
        if (answersItself(call)) {
            return getLibraryName(call.library(), pulLength, pValue);
        }
        return call.forwardToSlot<CK_C_NRV_GetSpecificParam>(CKR_GENERAL_ERROR, realSlot, ulType,
                                                             pulLength, pValue);
    };
    const auto exitRecord = [&](const Call& call, CK_RV rv) {
        if (!answersItself(call)) {
            // Until the library has answered CKR_OK, the value is the application's memory.
            const CK_ULONG length = valueOr(pulLength, 0);
            const CK_ULONG written = call.outputsFilled(rv) ? std::min(capacity, length) : 0;
            trace(call.record(rv), kGetSpecificParam.exit, pulLength, length, pValue,
                  get_value(pValue, written));
        } else if (rv != CKR_OK) {
            entryRecord(call, rv);
        }
    };
    return Call::route(kGetSpecificParam, work, exitRecord);
}

CK_RV C_NRV_SetSpecificParam(CK_ULONG ulTarget, CK_ULONG ulType, CK_ULONG ulLength,
                             CK_VOID_PTR pValue)
{
    const auto work = [&](Call& call) {
        trace(call.ownRecord(), kSetSpecificParam.entry, ulTarget, ulType, ulLength, pValue);
        const auto* value = static_cast<const CK_BYTE*>(pValue);
        switch (ulType) {
        case NRV_PARAM_DEFAULT_CONTAINER:
            return KC_SetAsDefault(ulTarget, value, ulLength, isTokenMode());
        case NRV_PARAM_REBUILD_CONTAINERS:
            return ulLength == 1 && value != nullptr
                       ? KC_ReinitializeRules(ulTarget, {.updateDefault = *value == CK_TRUE})
                       : CKR_OK;
        default:
            return setInLibrary(call, ulTarget, ulType, ulLength, pValue);
        }
    };
    const auto exitRecord = [](const Call& call, CK_RV rv) {
        trace(call.refused() ? call.record(rv, RecordType::Error) : call.ownRecord(rv),
              kSetSpecificParam.exit);
    };
    return Call::route(kSetSpecificParam, work, exitRecord);
}
