#pragma once

// How a token library behaves where no script says otherwise.

#include "support/ScriptedToken/Call.h"
#include "support/ScriptedToken/TokenState.h"

#include <mutex>

namespace torvik::test {

/// Guards every TokenState of the process. A forked child finds it free.
std::unique_lock<std::mutex> lockTokens();

/// Carries out any call but C_GetFunctionList, which only a loaded library can answer.
CK_RV carryOut(TokenState& state, const Call& call);

/// Ends the cryptographic operations that the call belongs to, if `rv` is an error that does so.
void endFailedOperations(TokenState& state, const Call& call, CK_RV rv);

/// Copies the call's templates out of its caller's memory.
std::vector<Attributes> copyTemplates(const Call& call);

} // namespace torvik::test
