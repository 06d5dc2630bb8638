#include "Multiplexer/Core/SessionCall.h"

#include "Multiplexer/Core/ObjectTable.h"

namespace torvik {
namespace {

/// The entry point's own texts, unless an argument has others: the first that has wins.
Texts chooseTexts(const Call& call, Arguments arguments)
{
    for (const Argument* argument : arguments) {
        if (const Texts* texts = argument->textsInstead(call)) {
            return *texts;
        }
    }
    return {call.entryPoint().entry, call.entryPoint().exit};
}

TraceText entryText(const Call& call, CK_SESSION_HANDLE hSession, Arguments arguments)
{
    TraceText szMsg(kRecordCapacity);
    {
        Format format(szMsg, chooseTexts(call, arguments).entry);
        format << hSession << call.session().real;
        for (const Argument* argument : arguments) {
            argument->describeEntry(format);
        }
    }
    return szMsg;
}

TraceText exitText(const Call& call, CK_RV rv, Arguments arguments)
{
    TraceText szMsg(kRecordCapacity);
    {
        Format format(szMsg, chooseTexts(call, arguments).exit);
        for (const Argument* argument : arguments) {
            argument->describeExit(format, call, rv);
        }
    }
    return szMsg;
}

/// Every argument is admitted, as that may set it up too. The first refusal counts.
CK_RV admit(Call& call, Arguments arguments)
{
    CK_RV refusal = CKR_OK;
    for (Argument* argument : arguments) {
        const CK_RV rv = argument->admit(call);
        refusal = refusal != CKR_OK ? refusal : rv;
    }
    return refusal != CKR_OK ? call.refuse(refusal) : CKR_OK;
}

} // namespace

CK_RV routeSessionWork(const EntryPoint& entryPoint, CK_SESSION_HANDLE hSession,
                       Arguments arguments, Call::Work work, SourceSite site) noexcept
{
    const Departures& departures = entryPoint.departures;
    const auto checkedWork = [&](Call& call) {
        for (Argument* argument : arguments) {
            argument->translate(call);
        }
        if (call.tracing()) {
            const TraceText text = entryText(call, hSession, arguments);
            trace(call.record(), {"%s", site}, text);
            if (departures.modifiesCard) {
                ADD_TRACK2_fun(entryPoint.name, call.library(), text.c_str(), site);
            }
        }
        CK_RV rv = call.reach(CKR_SESSION_HANDLE_INVALID);
        if (rv == CKR_OK) {
            rv = admit(call, arguments);
        }
        return rv == CKR_OK ? work(call) : rv;
    };
    const auto exitRecord = [&](const Call& call, CK_RV rv) {
        const LibraryNumber library =
            departures.exitNamesLibrary ? call.library() : GetDllFromSession(hSession);
        trace({entryPoint.name, library, rv}, {"%s", site},
              departures.refusalRepeatsEntry && call.refused()
                  ? entryText(call, hSession, arguments)
                  : exitText(call, rv, arguments));
    };
    return Call::route(entryPoint, hSession, checkedWork, exitRecord, site);
}

CK_RV forwardPrepared(Call& call, Arguments arguments, FunctionRef<CK_RV()> forward)
{
    std::array<CK_OBJECT_HANDLE*, 2> made{};
    std::size_t madeCount = 0;
    for (Argument* argument : arguments) {
        if (const CK_RV rv = argument->prepare(call); rv != CKR_OK) {
            return rv;
        }
        if (CK_OBJECT_HANDLE* handle = argument->newObject()) {
            made.at(madeCount++) = handle;
        }
    }
    const CK_RV rv = forward();
    return rv == CKR_OK && madeCount != 0 ? registerNewObjects(call.session(), made) : rv;
}

} // namespace torvik
