#include "Multiplexer/Calls/WorkingTemplate.h"
#include "Multiplexer/Core/SessionCall.h"
#include "Multiplexer/KeyContainers/Rules.h"
#include "Multiplexer/KeyContainers/TemplateFacts.h"

using namespace torvik;

constexpr EntryPoint kCreateObject{
    .name = "C_CreateObject",
    .departures = {.takesRules = true},
    .entry =
        "-->\n   hSession          = %ld (%ld),\n   pTemplate         = %p,\n%s\n   ulCount           = %ld,\n   phObject          = %p (%ld)\n   ",
    .exit = "<--\n   phObject          = %p (%ld)\n   ",
    .failure = "### C_CreateObject FAILED\n",
};

constexpr Texts kNoObject{
    .entry = "-->\n   phObject          = NULL_PTR\n   ",
    .exit = "<--\n   phObject          = NULL_PTR\n   ",
};

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject)
{
    Template given(pTemplate, ulCount);
    NumberOutput object = NewObject(phObject, kNoObject);
    return routeSessionWork(kCreateObject, hSession, {&given, &object}, [&](Call& call) {
        WorkingTemplate working(attributesOf(pTemplate, ulCount));
        const Attributes attributes = working.attributes();
        Template sent =
            pTemplate != nullptr ? Template(attributes.data(), attributes.size()) : given;
        const CK_RV rv = forwardPrepared(call, {&sent, &object}, [&] {
            const auto [entries, count] = sent.forwarded();
            return call.forward<CK_C_CreateObject>(call.session().real, entries, count, phObject);
        });
        // The object is there whatever the rules make of it, so their answer is only traced.
        if (rv == CKR_OK && holds<CK_BBOOL>(attributes, CKA_TOKEN, CK_TRUE)) {
            KC_UpdateRules(hSession, attributes);
        }
        return rv;
    });
}
