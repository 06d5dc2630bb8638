#pragma once

#include "Multiplexer/Core/FunctionRef.h"
#include "Multiplexer/Core/MultiThreadLock.h"
#include "Multiplexer/Core/Semaphores.h"
#include "Multiplexer/Core/SessionTable.h"
#include "Multiplexer/Trace/Record.h"

#include <optional>

/// The routed call frame: what every entry point does around its own work.
namespace torvik {

/// What a call does to an operation, and so to the multi-thread lock.
struct Role {
    enum Kind { None, Opens, Continues, Closes };
    Kind kind = None;
    Operation operations = Operation::None;
};

/// Takes the lock, and leaves it with the operation when it succeeds.
constexpr Role opens(Operation operation)
{
    return {Role::Opens, operation};
}

/// Ends the operations when it fails.
constexpr Role continues(Operation operations)
{
    return {Role::Continues, operations};
}

/// Ends the operation, unless it only asked for a length or had too small a buffer.
constexpr Role closes(Operation operation)
{
    return {Role::Closes, operation};
}

/// The ways in which an entry point departs from the usual course.
struct Departures {
    /// Takes the rules semaphore before the tracker semaphore.
    bool takesRules = false;
    /// Neither asks for the application's C_Initialize nor loads the libraries.
    bool skipsInitialization = false;
    /// Builds the slot table itself.
    bool buildsSlots = false;
    /// Keeps a session that its library calls invalid.
    bool keepsSession = false;
    /// Its exit record names the library even when the session has just been forgotten.
    bool exitNamesLibrary = false;
    /// The exit record of a refusal repeats the entry text.
    bool refusalRepeatsEntry = false;
    /// Its entry and failure texts also go to the card-modification log.
    bool modifiesCard = false;
    /// Its failure text is followed by the exit record, rather than standing in for it.
    bool exitFollowsFailure = false;
    RecordType failureType = RecordType::Call;
};

struct EntryPoint {
    const char* name;
    Role role{};
    Departures departures{};
    /// The texts of its entry and exit records.
    const char* entry;
    const char* exit;
    /// The text after an exception; without one the exit record is written.
    const char* failure = nullptr;
};

/// One call on its way through the frame.
class Call {
public:
    using Work = FunctionRef<CK_RV(Call&)>;
    using ExitRecord = FunctionRef<void(const Call&, CK_RV)>;

    /// Runs `work` with the libraries loaded, the locks held and the command timed, and then, if
    /// the trace is on, `exitRecord` with the call's answer.
    static CK_RV route(const EntryPoint& entryPoint, CK_SESSION_HANDLE hSession, Work work,
                       ExitRecord exitRecord, SourceSite site = {}) noexcept;

    /// The same for a call that has no session.
    static CK_RV route(const EntryPoint& entryPoint, Work work, ExitRecord exitRecord,
                       SourceSite site = {}) noexcept
    {
        return route(entryPoint, CK_INVALID_HANDLE, work, exitRecord, site);
    }

    const EntryPoint& entryPoint() const { return m_entryPoint; }
    bool tracing() const { return m_tracing; }
    const VirtualSession& session() const { return m_session; }

    /// The library that the call goes to: the session's, or the one chosen with selectSlot.
    LibraryNumber library() const { return m_library; }

    /// Directs the call to the member that serves a virtual slot, and answers its real slot.
    CK_SLOT_ID selectSlot(CK_SLOT_ID slotID);
    void selectLibrary(LibraryNumber library) { m_library = library; }

    /// Looks the entry point's own name up in the library. Without a library or without the export
    /// the call is refused with the answer given for that.
    CK_RV reach(CK_RV noLibrary, CK_RV noExport = CKR_GENERAL_ERROR);

    /// Calls the export that reach has found.
    template <typename Function, typename... Values>
    CK_RV forward(Values... values)
    {
        m_forwarded = true;
        m_libraryAnswer = reinterpret_cast<Function>(m_export)(values...);
        return m_libraryAnswer;
    }
    bool forwarded() const { return m_forwarded; }

    /// Whether the outputs hold what the library wrote, so that a record may show them: only when
    /// the call answers CKR_OK and so did the library. Until then they hold whatever the
    /// application left there.
    bool outputsFilled(CK_RV rv) const { return rv == CKR_OK && m_libraryAnswer == CKR_OK; }

    /// How many items of a list that the library is to fill a record may show: none until
    /// outputsFilled.
    CK_ULONG filledCount(CK_ULONG count, CK_RV rv) const { return outputsFilled(rv) ? count : 0; }

    /// The checks and the forward of a call on a slot.
    template <typename Function, typename... Values>
    CK_RV forwardToSlot(CK_RV noExport, Values... values)
    {
        const CK_RV rv = reach(CKR_SLOT_ID_INVALID, noExport);
        return rv == CKR_OK ? forward<Function>(values...) : rv;
    }

    /// Marks the answer as one of the module's own checks, and passes it on.
    CK_RV refuse(CK_RV rv);
    bool refused() const { return m_refused; }

    /// Tells that the call has an output buffer, and whether it only asks for its length.
    void noteOutput(bool lengthQuery)
    {
        m_hasOutput = true;
        m_lengthQuery = m_lengthQuery || lengthQuery;
    }

    /// A record under the entry point's name and the call's library.
    Record record(CK_RV rv = kNone, RecordType type = RecordType::Call) const
    {
        return {m_entryPoint.name, m_library, rv, type};
    }

    /// The same for the module itself.
    Record ownRecord(CK_RV rv = kNone) const { return {m_entryPoint.name, kNone, rv}; }

    /// Writes to the card-modification log, which these calls do only with the trace on.
    void recordOnCard(SitedFormat format, CK_RV rv) const;

private:
    Call(const EntryPoint& entryPoint, CK_SESSION_HANDLE hSession, SourceSite site);

    CK_RV enter();
    CK_RV run(Work work, ExitRecord exitRecord);
    CK_RV settleOperations(CK_RV rv);
    void recordFailure() const;

    const EntryPoint& m_entryPoint;
    CK_SESSION_HANDLE m_hSession;
    SourceSite m_site;
    bool m_tracing = IsLogActivated();

    // In lock order; they are given back in reverse.
    MultiThreadHold m_multiThread;
    std::optional<CSemaphoreLocker> m_rules;
    std::optional<CSemaphoreLocker> m_tracker;

    VirtualSession m_session;
    LibraryNumber m_library = kNone;
    void* m_export = nullptr;
    CK_RV m_libraryAnswer = CKR_OK;
    bool m_refused = false;
    bool m_forwarded = false;
    bool m_hasOutput = false;
    bool m_lengthQuery = false;
};

} // namespace torvik
