#pragma once

#include "Multiplexer/Core/Arguments.h"

#include <initializer_list>

/// The shape of every call on a session. Its arguments say how each is translated, checked and
/// traced, so that most entry points are a description and one line.
namespace torvik {

/// The arguments after the session handle, in the order of the entry text.
using Arguments = std::initializer_list<Argument*>;

/// Translates the handles, writes the entry record, makes the checks and, if they pass, runs
/// `work`, which forwards the call.
CK_RV routeSessionWork(const EntryPoint& entryPoint, CK_SESSION_HANDLE hSession,
                       Arguments arguments, Call::Work work, SourceSite site = {}) noexcept;

/// Prepares the arguments for the token, runs `forward`, and registers the objects that it made.
CK_RV forwardPrepared(Call& call, Arguments arguments, FunctionRef<CK_RV()> forward);

/// An entry point's description, with the place from which it is routed.
struct SitedEntryPoint {
    SitedEntryPoint(const EntryPoint& described, SourceSite at = {})
        : entryPoint(described), site(at)
    {
    }
    const EntryPoint& entryPoint;
    SourceSite site;
};

/// For a call with no work of its own: the library's `Function` gets the real session and what
/// each argument forwards.
template <typename Function, typename... Wrapped>
CK_RV routeSession(SitedEntryPoint described, CK_SESSION_HANDLE hSession, Wrapped&&... arguments)
{
    const auto work = [&](Call& call) {
        return forwardPrepared(call, {&arguments...}, [&] {
            return std::apply(
                [&](auto... values) { return call.forward<Function>(values...); },
                std::tuple_cat(std::tuple(call.session().real), arguments.forwarded()...));
        });
    };
    return routeSessionWork(described.entryPoint, hSession, {&arguments...}, work, described.site);
}

} // namespace torvik
