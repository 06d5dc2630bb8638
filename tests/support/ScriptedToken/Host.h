#pragma once

// Between a loaded copy of the library and the test program. The program keeps the copy's state and
// script, so both are there before it is loaded and after it is unloaded.

#include "support/ScriptedToken/Call.h"

namespace torvik::test {

struct LoadedCopy {
    const char* path; ///< Canonical.
    CK_FUNCTION_LIST* functions;
    /// Calls the copy's C_GetSlotInfo by name, wherever the dynamic linker has bound that.
    void (*callOwnExport)(CK_SLOT_ID slot);
};

/// Answers C_GetFunctionList.
inline CK_RV handOutFunctions(const LoadedCopy& copy, const Call& call)
{
    auto** list = call.argument<CK_FUNCTION_LIST**>(0);
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = copy.functions;
    return CKR_OK;
}

// A test program exports these. In any other host they are null.
extern "C" {

/// False when no test has made that copy.
[[gnu::weak, gnu::visibility("default")]] bool scriptedTokenCalled(const LoadedCopy& copy,
                                                                   Call& call, CK_RV& rv);
[[gnu::weak, gnu::visibility("default")]] void scriptedTokenUnloaded(const LoadedCopy& copy);

} // extern "C"

} // namespace torvik::test
