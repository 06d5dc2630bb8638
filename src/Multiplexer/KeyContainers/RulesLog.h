#pragma once

#include "Multiplexer/Trace/Record.h"

namespace torvik::containers {

/// Which of the call trace and the card-modification log are meant.
struct Logs {
    bool trace = false;
    bool card = false;
};

constexpr Logs kTrace{.trace = true};
constexpr Logs kCard{.card = true};
constexpr Logs kBothLogs{.trace = true, .card = true};

/// The records of one run of a procedure.
class RulesLog {
public:
    RulesLog(const char* procedure, Logs enabled) : m_procedure(procedure), m_enabled(enabled) {}

    /// Writes to both logs if the call trace is on now, and else to neither.
    static RulesLog whileTracing(const char* procedure)
    {
        return {procedure, IsLogActivated() ? kBothLogs : Logs{}};
    }

    template <typename... Values>
    void write(Logs logs, SitedFormat format, const Values&... values) const
    {
        if (logs.trace) {
            result(kNone, format, values...);
        }
        if (logs.card && m_enabled.card) {
            TraceText text(kRecordCapacity);
            static_cast<void>((Format(text, format.text) << ... << values));
            ADD_TRACK2_fun(m_procedure, kNone, text.c_str(), format.site);
        }
    }

    /// A record of the call trace.
    template <typename... Values>
    void note(SitedFormat format, const Values&... values) const
    {
        write(kTrace, format, values...);
    }

    /// The same with a return code.
    template <typename... Values>
    void result(CK_RV rv, SitedFormat format, const Values&... values) const
    {
        if (m_enabled.trace) {
            trace({m_procedure, kNone, rv, RecordType::Note}, format, values...);
        }
    }

    /// A record of the card-modification log.
    template <typename... Values>
    void card(SitedFormat format, const Values&... values) const
    {
        write(kCard, format, values...);
    }

private:
    const char* m_procedure;
    Logs m_enabled;
};

} // namespace torvik::containers
