#pragma once

#include "Multiplexer/Trace/pk2logwrap.h"

namespace torvik {

/// The two exit texts of calls that give nothing back.
constexpr const char* kNoOutput = "<--\n   NO OUTPUT\n   ";
constexpr const char* kNoOutputLine = "<--\n   NO OUTPUT\n";

/// Everything about a record of the call trace but its text.
struct Record {
    const char* name;
    CK_ULONG library = kNone;
    CK_RV rv = kNone;
    RecordType type = RecordType::Call;
};

/// A format that knows where in the source it was given.
struct SitedFormat {
    SitedFormat(const char* format, SourceSite at = {}) : text(format), site(at) {}
    const char* text;
    SourceSite site;
};

/// Writes one record. Nothing is formatted while the trace is off.
template <typename... Values>
void trace(const Record& record, SitedFormat format, const Values&... values) noexcept
{
    if (!IsLogActivated()) {
        return;
    }
    TraceText szMsg(kRecordCapacity);
    static_cast<void>((Format(szMsg, format.text) << ... << values));
    ADD_TRACK_fun(record.name, record.library, record.rv, szMsg.c_str(), record.type, format.site);
}

/// For a record that shows what a pointer of the caller points to.
inline CK_ULONG valueOr(const CK_ULONG* pointer, CK_ULONG otherwise) noexcept
{
    return pointer != nullptr ? *pointer : otherwise;
}

/// A handle, size, slot or count that a call is to fill, as its exit record shows it: 0 until the
/// call has filled it, since until then it holds whatever the application left there.
inline CK_ULONG filledNumber(const CK_ULONG* output, bool filled) noexcept
{
    return filled ? valueOr(output, 0) : 0;
}

/// The exit text of a call that fills an information structure: `exit` with the pointer and the
/// structure's `fields`, once the call has filled it. Until then `withoutFields` shows the pointer
/// alone, since even zeroed fields would claim values, such as a session state, that no token gave.
template <typename Info, typename Fields>
TraceText infoText(const char* exit, const char* withoutFields, Info* info, bool filled,
                   Fields fields) noexcept
{
    return filled ? recordText(exit, info, fields(info)) : recordText(withoutFields, info);
}

} // namespace torvik
