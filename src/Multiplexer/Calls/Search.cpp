#include "Multiplexer/Core/ModuleState.h"
#include "Multiplexer/Core/ObjectTable.h"
#include "Multiplexer/Core/SessionCall.h"

#include <algorithm>

using namespace torvik;

namespace {

/// Shows in the trace that a search call has begun, even if it then waits for a lock for ever.
template <typename... Values>
void traceOutsideLock(const EntryPoint& entryPoint, SitedFormat format, CK_SESSION_HANDLE hSession,
                      const Values&... values)
{
    if (const ActiveCall active; !active.refused() && IsLogActivated()) {
        trace({entryPoint.name, GetDllFromSession(hSession)}, format, hSession, values...);
    }
}

constexpr EntryPoint kFindObjectsInit{
    .name = "C_FindObjectsInit",
    .role = opens(Operation::Search),
    .departures = {.takesRules = true},
    .entry = "-->\n   hSession  = %ld (%ld),\n   pTemplate = %p,\n   %s\n   ulCount   = %ld\n   ",
    .exit = kNoOutputLine,
    .failure = "###  C_FindObjectsInit FAILED\n",
};

CK_RV startSearch(Call& call, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    const VirtualSession& session = call.session();
    const CK_VERSION version = GetTokenP11Version(session.slotID);
    const Attributes attributes = attributesOf(pTemplate, ulCount);
    std::vector<CK_ATTRIBUTE> rewritten;
    CK_ULONG filter = 0;
    if (NeedLegacyTemplate(version, attributes)) {
        const CK_RV rv = makeLegacySearchTemplate(version, attributes, rewritten, filter);
        if (rv != CKR_OK) {
            return rv;
        }
        pTemplate = rewritten.data();
        ulCount = rewritten.size();
    }
    const CK_RV rv = call.forward<CK_C_FindObjectsInit>(session.real, pTemplate, ulCount);
    // After a refusal an earlier search may still be running, with its own filter.
    if (rv == CKR_OK) {
        setFindObjectsClassFilter(session.handle, filter);
    }
    return rv;
}

constexpr EntryPoint kFindObjects{
    .name = "C_FindObjects",
    .role = continues(Operation::Search),
    .departures = {.takesRules = true},
    .entry =
        "-->\n   hSession                = %ld (%ld),\n   phObject                = %p (%ld),\n   ulMaxObjectCount        = %ld,\n   pulObjectCount          = %p (%ld)\n   ",
    .exit = "<--\n   phObject                = %p , {%s}\n   pulObjectCount          = %p (%ld)\n",
    .failure = "### C_FindObjects FAILED\n",
};

constexpr Texts kNoObjects{
    .entry = "-->\n   phObject                = NULL_PTR\n   ",
    .exit = "<--\n   phObject                = NULL_PTR\n",
};

constexpr Texts kNoObjectCount{
    .entry = "-->\n   pulObjectCount          = NULL_PTR\n   ",
    .exit = "<--\n   pulObjectCount          = NULL_PTR\n",
};

/// The three output arguments of C_FindObjects, and how they are filled.
class FoundObjects final : public Argument {
public:
    FoundObjects(CK_OBJECT_HANDLE_PTR handles, CK_ULONG capacity, CK_ULONG_PTR count)
        : m_handles(handles), m_capacity(capacity), m_count(count)
    {
    }

    CK_RV fill(Call& call) const
    {
        const VirtualSession& session = call.session();
        CK_RV rv =
            session.findObjectsClassFilter != 0
                ? fetchFiltered(call)
                : call.forward<CK_C_FindObjects>(session.real, m_handles, m_capacity, m_count);
        if (rv == CKR_SESSION_HANDLE_INVALID || GetSlotFromSession(session.handle) == kNone) {
            return call.refuse(CKR_SESSION_HANDLE_INVALID);
        }
        const auto enter = [&](CK_OBJECT_HANDLE& handle) {
            return SET_REAL_OBJECT(session, handle);
        };
        if (rv == CKR_OK && !std::ranges::all_of(found(), enter)) {
            rv = CKR_HOST_MEMORY;
        }
        if (rv != CKR_OK && m_count != nullptr) {
            *m_count = 0;
        }
        return rv;
    }

    const Texts* textsInstead(const Call& /*call*/) const override
    {
        if (m_handles == nullptr) {
            return &kNoObjects;
        }
        return m_count == nullptr ? &kNoObjectCount : nullptr;
    }

    void describeEntry(Format& format) const noexcept override
    {
        format << m_handles << first() << m_capacity << m_count << valueOr(m_count, 0);
    }

    void describeExit(Format& format, const Call& call, CK_RV rv) const noexcept override
    {
        constexpr std::size_t kListCapacity = 256;
        format << m_handles
               << get_ID_list(m_handles, call.filledCount(found().size(), rv), kListCapacity)
               << m_count << filledNumber(m_count, call.outputsFilled(rv));
    }

private:
    CK_OBJECT_HANDLE first() const { return m_capacity != 0 ? valueOr(m_handles, 0) : 0; }

    std::span<CK_OBJECT_HANDLE> found() const
    {
        return {m_handles, m_handles != nullptr ? std::min(valueOr(m_count, 0), m_capacity) : 0};
    }

    /// One object at a time, so that none is fetched that the caller has no room for.
    CK_RV fetchFiltered(Call& call) const
    {
        if (m_handles == nullptr || m_count == nullptr || m_capacity == 0) {
            return CKR_ARGUMENTS_BAD;
        }
        const VirtualSession& session = call.session();
        for (*m_count = 0; *m_count < m_capacity;) {
            CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
            CK_ULONG fetched = 0;
            const CK_RV rv = call.forward<CK_C_FindObjects>(session.real, &handle, 1UL, &fetched);
            if (rv != CKR_OK || fetched == 0) {
                return rv;
            }
            if (passesClassFilter(session.findObjectsClassFilter,
                                  GetClassOfObject(session, handle))) {
                m_handles[(*m_count)++] = handle;
            }
        }
        return CKR_OK;
    }

    CK_OBJECT_HANDLE_PTR m_handles;
    CK_ULONG m_capacity;
    CK_ULONG_PTR m_count;
};

constexpr EntryPoint kFindObjectsFinal{
    .name = "C_FindObjectsFinal",
    .role = closes(Operation::Search),
    .departures = {.takesRules = true},
    .entry = "-->\n   hSession = %ld (%ld)\n   ",
    .exit = kNoOutputLine,
    .failure = "###  C_FindObjectsFinal FAILED\n",
};

} // namespace

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    traceOutsideLock(
        kFindObjectsInit,
        "-->\n   Log Outside Lock,\n   hSession  = %ld,\n   pTemplate = %p,\n\n   ulCount   = %ld\n",
        hSession, pTemplate, ulCount);
    Template wanted(pTemplate, ulCount);
    return routeSessionWork(kFindObjectsInit, hSession, {&wanted},
                            [&](Call& call) { return startSearch(call, pTemplate, ulCount); });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    traceOutsideLock(
        kFindObjects,
        "-->\n   Log Outside Lock,\n   hSession  = %ld,\n   phObject = %p,\n\n   ulMaxObjectCount   = %ld\n\n   pulObjectCount   = %p\n",
        hSession, phObject, ulMaxObjectCount, pulObjectCount);
    FoundObjects found(phObject, ulMaxObjectCount, pulObjectCount);
    return routeSessionWork(kFindObjects, hSession, {&found},
                            [&](Call& call) { return found.fill(call); });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    traceOutsideLock(kFindObjectsFinal, "-->\n   Log Outside Lock,\n   hSession  = %ld\n",
                     hSession);
    return routeSessionWork(kFindObjectsFinal, hSession, {}, [&](Call& call) {
        setFindObjectsClassFilter(hSession, 0);
        return call.forward<CK_C_FindObjectsFinal>(call.session().real);
    });
}
