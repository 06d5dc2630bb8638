/*
 * Holds what a procedure of the container rules needs around its own work: a working session to
 * start with, creation of objects that can fall back from token to session, and an end that turns
 * exceptions into a return code. `runPreamble` leads from the application's session to the library
 * and real slot behind it, then reuses the slot's working session or opens and records a new one.
 */
#include "Multiplexer/KeyContainers/Run.h"

#include "Multiplexer/Core/Ruva2Std.h"
#include "Multiplexer/Core/SessionTable.h"
#include "Multiplexer/KeyContainers/ContainerFormat.h"

#include <algorithm>
#include <new>

namespace torvik::containers {
namespace {

using Stop = Preamble::Stop;

/// CKR_OK for a working session that can still be used.
CK_RV checkWorkingSession(const Token& token)
{
    CK_SESSION_INFO info{};
    CK_RV rv = token.getSessionInfo(info);
    // A session that is given up is not closed, since its handle may be someone else's by now. A
    // passing error would therefore leave it open for good.
    if (rv != CKR_OK && rv != CKR_SESSION_HANDLE_INVALID) {
        rv = token.getSessionInfo(info);
    }
    // A handle that answers may by now belong to a different session, so flags and slot must both
    // be those of a working session. If they are not, CKR_OK becomes CKR_FUNCTION_FAILED.
    const bool fits = info.flags == kReadWriteSession && info.slotID == token.realSlot();
    return rv == CKR_OK && !fits ? CKR_FUNCTION_FAILED : rv;
}

Preamble reachWorkingSession(const VirtualSession& session, const CK_FUNCTION_LIST& functions)
{
    const auto [library, realSlot] = session.token;
    CK_SESSION_HANDLE working = GetWorkingSessionFromSlot(session.slotID, library);
    // kNone means that there is no record for the slot, while CK_INVALID_HANDLE means a record
    // without a session, for which one is opened below.
    if (working == kNone) {
        return {Stop::NoSlotRecord, CKR_SESSION_HANDLE_INVALID};
    }

    CK_RV staleness = CKR_OK;
    if (working != CK_INVALID_HANDLE) {
        staleness = checkWorkingSession({functions, realSlot, working});
    }
    if (staleness != CKR_OK) {
        working = CK_INVALID_HANDLE;
        // The record is cleared before a new session is tried, so that a failure to open does not
        // leave the stale handle in it.
        SET_WORKING_SESSION(session.slotID, library, working);
    }

    if (working == CK_INVALID_HANDLE) {
        const CK_RV rv = guarded(functions.C_OpenSession, realSlot, kReadWriteSession, nullptr,
                                 nullptr, &working);
        if (rv != CKR_OK) {
            return {Stop::NotOpened, rv, staleness};
        }
        if (working == CK_INVALID_HANDLE) {
            return {Stop::NoHandle, CKR_SESSION_HANDLE_INVALID, staleness};
        }
        // A library may give a new session a number that an earlier one had, so this comes before
        // the handle is recorded for use.
        forgetEarlierUse(library, working);
        SET_WORKING_SESSION(session.slotID, library, working);
    }
    return {.staleness = staleness, .token = Token(functions, realSlot, working)};
}

// These refusals concern storage on the token: no room, no login or no write access. A session
// object may still be possible then; after any other error `createTokenFirst` gives up.
bool allowsSessionObject(CK_RV refusal)
{
    return refusal == CKR_DEVICE_MEMORY || refusal == CKR_USER_NOT_LOGGED_IN ||
           refusal == CKR_TOKEN_WRITE_PROTECTED;
}

} // namespace

Preamble runPreamble(CK_SESSION_HANDLE hSession)
{
    if (GetSlotFromSession(hSession) == kNone) {
        return {Stop::NoSlot, CKR_SESSION_HANDLE_INVALID};
    }
    const VirtualSession session = GetSessionFromVirtual(hSession);
    const LibraryNumber library = session.token.library;
    if (findExport(library, "C_GetFunctionList") == nullptr) {
        return {Stop::NoExport, CKR_GENERAL_ERROR};
    }
    CK_FUNCTION_LIST functions{};
    if (const CK_RV rv = guarded(getFunctionList, library, std::ref(functions)); rv != CKR_OK) {
        return {Stop::NoFunctionList, rv};
    }
    return reachWorkingSession(session, functions);
}

Description Run::inScope(Description wanted) const
{
    if (tokenMode) {
        wanted.push_back(onToken());
    }
    return wanted;
}

// `object` must contain CKA_TOKEN, since the fallback looks it up and overwrites it without a
// check. Outside token mode with transient rules enabled, the token is not tried and a session
// object is made at once.
CK_OBJECT_HANDLE Run::createTokenFirst(Description object, const CreationRecords& records) const
{
    const auto write = [&](const CreationRecords::Line& line) { log.write(line.logs, line.text); };
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    if (tokenMode || !g_bEnableTransientRules) {
        write(records.beforeTokenObject);
        // Passes a copy, because the fallback still needs the template.
        const CK_RV rv = token.create(object, handle);
        if (rv == CKR_OK) {
            return handle;
        }
        write(records.afterRefusal);
        // After CKR_DEVICE_MEMORY, for example, the same object is tried again with CKA_TOKEN
        // false, even in token mode.
        if (!allowsSessionObject(rv)) {
            throw Failure{rv};
        }
    }
    write(records.beforeSessionObject);
    *std::ranges::find(object, CKA_TOKEN, &Attribute::type) = flag(CKA_TOKEN, false);
    require(token.create(std::move(object), handle));
    return handle;
}

CK_RV runStages(const RulesLog& log, FunctionRef<void()> stages)
{
    Failure outcome{CKR_OK, nullptr};
    try {
        stages();
    } catch (const Failure& failure) {
        outcome = failure;
    } catch (const std::bad_alloc&) {
        outcome = {CKR_HOST_MEMORY};
    }
    // A Failure that brings its own text gets a record for it ahead of the closing one, which is
    // written on success as well.
    if (outcome.text != nullptr) {
        log.result(outcome.rv, outcome.text);
    }
    log.result(outcome.rv, kLeaving);
    log.card(kLeaving);
    return outcome.rv;
}

} // namespace torvik::containers
