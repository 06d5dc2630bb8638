#pragma once

#include "Multiplexer/Core/FunctionRef.h"
#include "Multiplexer/KeyContainers/RulesLog.h"
#include "Multiplexer/KeyContainers/Token.h"

/// What the three procedures share: how a run begins, makes objects and ends.
namespace torvik::containers {

/// How far a run got towards its token. Each procedure records this in its own words.
struct Preamble {
    enum class Stop { None, NoSlot, NoExport, NoFunctionList, NoSlotRecord, NotOpened, NoHandle };

    Stop stop = Stop::None;
    CK_RV rv = CKR_OK;
    /// Why the slot's working session was given up; CKR_OK when it was not.
    CK_RV staleness = CKR_OK;
    /// On the working session. There is one unless the preamble stopped.
    std::optional<Token> token{};
};

/// Reaches the token of an application's session through the slot's working session, which is
/// opened if need be and stays open: the session objects that the rules make live in it.
Preamble runPreamble(CK_SESSION_HANDLE hSession);

/// The records around the making of an object.
struct CreationRecords {
    struct Line {
        Logs logs;
        SitedFormat text;
    };
    Line beforeTokenObject;
    Line afterRefusal;
    Line beforeSessionObject;
};

/// One run of a procedure on a token.
struct Run {
    const Token& token;
    const RulesLog& log;
    bool tokenMode;

    /// In token mode a search is narrowed to token objects.
    Description inScope(Description wanted) const;

    /// Makes the token object that is described. Where the token has no room for it or will not be
    /// written, or transient rules forbid the attempt, it makes a session object instead.
    CK_OBJECT_HANDLE createTokenFirst(Description object, const CreationRecords& records) const;
};

/// Runs the stages, turns a Failure or a lack of memory into the answer and writes the last
/// records.
CK_RV runStages(const RulesLog& log, FunctionRef<void()> stages);

} // namespace torvik::containers
