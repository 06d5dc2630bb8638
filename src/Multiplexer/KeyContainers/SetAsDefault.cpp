#include "Multiplexer/Core/Ruva2Std.h"
#include "Multiplexer/Core/SessionTable.h"
#include "Multiplexer/KeyContainers/ContainerFormat.h"
#include "Multiplexer/KeyContainers/Rules.h"
#include "Multiplexer/KeyContainers/Run.h"

namespace torvik {
namespace containers {
namespace {

Description references()
{
    return {dataObject(), notPrivate(), referenceLabel(), application()};
}

std::vector<CK_OBJECT_HANDLE> findReferences(const Run& run, CK_SESSION_HANDLE hSession)
{
    const auto find = [&] { return run.token.find(run.inScope(references()), kMaxReferences); };
    std::vector<CK_OBJECT_HANDLE> found = find();
    if (found.empty() && g_bEnableTransientRules && run.tokenMode) {
        // So far the containers may exist only as session objects.
        KC_ReinitializeRules(hSession, {.updateDefault = true, .tokenMode = true});
        found = find();
    }
    return found;
}

CK_OBJECT_HANDLE createReference(const Run& run)
{
    Description reference = references();
    reference.push_back(onToken());
    return run.createTokenFirst(std::move(reference),
                                {{kCard, "Creating default container data object in token"},
                                 {kCard, "Failed to create data object as token one"},
                                 {kCard, "Creating default container data object as session one"}});
}

void setAsDefault(const Run& run, CK_SESSION_HANDLE hSession, Bytes label)
{
    std::vector<CK_OBJECT_HANDLE> found = findReferences(run, hSession);
    if (found.empty()) {
        found.push_back(createReference(run));
    }

    run.log.card("Setting the value of the default container");
    const CK_RV rv = run.token.setValue(found.front(), std::move(label));
    if (rv != CKR_OK) {
        run.log.card("Failed to set the value of the data object");
    }
    for (const CK_OBJECT_HANDLE other : std::span(found).subspan(1)) {
        run.log.card("Deleting any other default key containers");
        run.token.destroy(other);
    }
    require(rv);
}

} // namespace
} // namespace containers

CK_RV KC_SetAsDefault(CK_SESSION_HANDLE hSession, const CK_BYTE* value, CK_ULONG valueLen,
                      bool tokenMode)
{
    using namespace containers;
    const RulesLog log(__func__, {.card = IsCardModifLogActivated()});
    log.card("Entring function");
    if (GetSlotFromSession(hSession) == kNone) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (value == nullptr && valueLen != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    const Preamble preamble = runPreamble(hSession);
    if (preamble.stop == Preamble::Stop::NoFunctionList) {
        log.card(kLeaving);
    }
    if (!preamble.token) {
        return preamble.rv;
    }
    return runStages(log, [&] {
        setAsDefault({*preamble.token, log, tokenMode}, hSession, upTo('@', {value, valueLen}));
    });
}

} // namespace torvik
