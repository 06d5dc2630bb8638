#pragma once

#include "Multiplexer/Trace/TraceText.h"
#include "Platform/Export.h"
#include "Platform/NrvLog/NrvLog.h"

#include <torvik/cryptoki.h>

extern "C" {
/// The call trace and the card-modification log; null when not configured.
TORVIK_EXPORT extern INrvLogger* gpLogger;
TORVIK_EXPORT extern INrvLogger* gpCardModificationLogger;

/// This instance's number among the instances on the machine, and the names by number.
TORVIK_EXPORT extern CK_ULONG ulCurrentApp;
TORVIK_EXPORT extern char szAppName[256][256];

/// Part of the binary interface only: every record is built in a text of its own.
TORVIK_EXPORT extern char szBuff1[torvik::kArgumentCapacity];
}

namespace torvik {

/// "None" for library numbers, slots, sessions, objects and a record's result.
constexpr CK_ULONG kNone = ~CK_ULONG{0};

enum class RecordType : CK_ULONG { Note = 0, Call = 1, Error = 2, Semaphore = 3 };

/// The levels of PKLog1, PKLog2 and PKLog3.
constexpr int kLevelDebug = 0;
constexpr int kLevelInfo = 1;
constexpr int kLevelCritical = 3;

/// Creates the two loggers as far as they are configured; destroys them.
void log_init() noexcept;
void log_deinit() noexcept;

bool IsLogActivated() noexcept;
bool IsCardModifLogActivated() noexcept;

/// This instance's entry of szAppName; empty when it has none.
const char* instanceName() noexcept;

/// One message with the source prefix. The text of PKLog1 is data, never a format; the formats of
/// the others hold one "%s" for each argument.
void PKLog1(int level, const char* text, const char* file, int line, const char* func) noexcept;
void PKLog2(int level, const char* format, const char* arg, const char* file, int line,
            const char* func) noexcept;
void PKLog3(int level, const char* format, const char* arg1, const char* arg2, const char* file,
            int line, const char* func) noexcept;
void PKLogCard(const char* format, const char* arg, const char* file, int line,
               const char* func) noexcept;

/// A place in the source; by default that of the caller.
struct SourceSite {
    constexpr SourceSite(const char* inFile = __builtin_FILE(), int atLine = __builtin_LINE())
        : file(inFile), line(atLine)
    {
    }
    const char* file;
    int line;
};

/// One record of the call trace, if that is on. An `rv` of kNone is left out.
void ADD_TRACK_fun(const char* func, CK_ULONG libraryNumber, CK_RV rv, const char* text,
                   RecordType type, SourceSite site = {}) noexcept;

/// One record of the card-modification log, if that is on.
void ADD_TRACK2_fun(const char* func, CK_ULONG libraryNumber, const char* text,
                    SourceSite site = {}) noexcept;

/// The line that closes a call in the trace, if that is on.
void traceResult(const char* func, CK_RV rv, SourceSite site = {}) noexcept;

} // namespace torvik
