#include "Multiplexer/Core/ObjectTable.h"
#include "Multiplexer/Core/Ruva2Std.h"
#include "Multiplexer/Core/SessionCall.h"
#include "Multiplexer/KeyContainers/Rules.h"

using namespace torvik;

constexpr EntryPoint kCopyObject{
    .name = "C_CopyObject",
    .entry =
        "-->\n   hSession             = %ld (%ld),\n   hObject              = %ld (%ld),\n   pTemplate            = %p,\n%s\n   ulCount              = %ld,\n   phNewObject          = %p (%ld)\n   ",
    .exit = "<--\n   phNewObject          = %p (%ld)\n",
    .failure = "### C_CopyObject FAILED\n",
};

constexpr Texts kNoNewObject{
    .entry = "-->\n   phNewObject          = NULL_PTR\n   ",
    .exit = "<--\n   phNewObject          = NULL_PTR\n",
};

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    Object object(hObject);
    return routeSession<CK_C_CopyObject>(kCopyObject, hSession, object,
                                         Template::forObject(pTemplate, ulCount, object),
                                         NewObject(phNewObject, kNoNewObject));
}

constexpr EntryPoint kDestroyObject{
    .name = "C_DestroyObject",
    .departures = {.takesRules = true, .modifiesCard = true},
    .entry = "-->\n   hSession = %ld (%ld),\n   hObject  = %ld (%ld)\n   ",
    .exit = kNoOutputLine,
    .failure = "### C_DestroyObject FAILED\n",
};

/// Whether the key containers must be rebuilt once this object is gone.
static bool concernsKeyContainers(const VirtualSession& session, CK_OBJECT_HANDLE realObject)
{
    CK_FUNCTION_LIST library;
    if (getFunctionList(session.token.library, library) != CKR_OK) {
        return false;
    }
    CK_OBJECT_CLASS objectClass = kNone;
    CK_BBOOL onToken = CK_FALSE;
    std::array<CK_ATTRIBUTE, 2> probe{
        {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_TOKEN, &onToken, sizeof onToken}}};
    const CK_RV rv =
        library.C_GetAttributeValue(session.real, realObject, probe.data(), probe.size());
    return (rv == CKR_OK && objectClass == CKO_CERTIFICATE) ||
           (isTokenMode() && onToken != CK_FALSE);
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    Object object(hObject);
    return routeSessionWork(kDestroyObject, hSession, {&object}, [&](Call& call) {
        const bool rebuilds = concernsKeyContainers(call.session(), object.real());
        const CK_RV rv = call.forward<CK_C_DestroyObject>(call.session().real, object.real());
        call.recordOnCard("C_DestroyObject returned 0x%.8lX\n", rv);
        if (rv == CKR_OK) {
            releaseObject(hObject);
        }
        if (rv == CKR_OK && rebuilds) {
            KC_ReinitializeRules(
                hSession,
                {.destroyUnused = true, .updateDefault = true, .tokenMode = isTokenMode()});
        }
        return rv;
    });
}

constexpr EntryPoint kGetObjectSize{
    .name = "C_GetObjectSize",
    .entry =
        "-->\n   hSession         = %ld (%ld),\n   hObject          = %ld (%ld),\n   pulSize          = %p (%ld)\n   ",
    .exit = "<--\n   pulSize          = %p (%ld)\n",
    .failure = "###  C_GetObjectSize FAILED\n",
};

constexpr Texts kNoSize{
    .entry = "-->\n   pulSize          = NULL_PTR\n   ",
    .exit = "<--\n   pulSize          = NULL_PTR\n",
};

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    return routeSession<CK_C_GetObjectSize>(kGetObjectSize, hSession, Object(hObject),
                                            NumberOutput(NumberOutput::Number, pulSize, kNoSize));
}

constexpr EntryPoint kSetAttributeValue{
    .name = "C_SetAttributeValue",
    .departures = {.modifiesCard = true},
    .entry =
        "-->\n   hSession  = %ld (%ld),\n   hObject   = %ld (%ld),\n   pTemplate = %p,\n   %s\n   ulCount   = %ld\n   ",
    .exit = kNoOutputLine,
    .failure = "###  C_SetAttributeValue FAILED\n",
};

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    Object object(hObject);
    Template changes = Template::forObject(pTemplate, ulCount, object);
    return routeSessionWork(kSetAttributeValue, hSession, {&object, &changes}, [&](Call& call) {
        CK_RV rv = changes.prepare(call);
        if (rv == CKR_OK && !changes.emptied()) {
            const auto [attributes, count] = changes.forwarded();
            rv = call.forward<CK_C_SetAttributeValue>(call.session().real, object.real(),
                                                      attributes, count);
        }
        call.recordOnCard("C_SetAttributeValue returned 0x%.8lX\n", rv);
        return rv;
    });
}
