/*
 * Writes the call trace and the card-modification log through two global loggers. log_init creates
 * them and log_deinit takes them away; before and after that the record functions find null and do
 * nothing. A record function first checks that its log is on, then builds the record in a text of
 * its own and passes it through a PKLog function to writeMessage, which adds the source prefix.
 * Each use of a logger is counted in g_loggerUsers, so that log_deinit does not destroy one that
 * another thread is still calling.
 */
#include "Multiplexer/Trace/pk2logwrap.h"

#include "Multiplexer/Trace/CommandTimers.h"
#include "Multiplexer/Trace/ErrnoGuard.h"
#include "Multiplexer/Trace/Names.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include <pthread.h>

// Both pointers are reached through std::atomic_ref in this code, because log_deinit may clear
// them while other threads trace. A plain read or write would be a data race.
INrvLogger* gpLogger;
INrvLogger* gpCardModificationLogger;
CK_ULONG ulCurrentApp;
char szAppName[256][256];
char szBuff1[torvik::kArgumentCapacity];

namespace torvik {
namespace {

constexpr const char* kRecordFrame =
    "\n---- BEGIN ----------------------\n%s\n---- END ----------------------\n";
// Takes the record first, in the parentheses, and the instance name second.
constexpr const char* kSemaphoreFrame = "\n---- BEGIN : \n   (%s) :\n    %s :\n---- END\n";

/// The room that a record has beyond its text.
constexpr std::size_t kRecordMargin = 513;
constexpr std::size_t kSemaphoreMargin = 640;

/// The number of the next semaphore record.
constinit std::atomic<std::uint64_t> ulCptSem = 0;

// One count serves both loggers, so a thread using either of them keeps both from being destroyed.
constinit std::atomic<unsigned> g_loggerUsers = 0;

/// Keeps a logger from being destroyed: the host may exit while other threads still trace.
class LoggerInUse {
public:
    explicit LoggerInUse(INrvLogger*& global)
    {
        // The count must rise before the pointer is read. destroyLogger works the other way round,
        // clearing the pointer and then reading the count, so either this thread sees null or the
        // other sees a user. Were the pointer read first, the logger could be destroyed between
        // the two steps.
        ++g_loggerUsers;
        m_logger = std::atomic_ref(global).load();
    }
    ~LoggerInUse() { --g_loggerUsers; }
    // A copy would lower the count a second time and hide a user who is still there.
    LoggerInUse(const LoggerInUse&) = delete;
    LoggerInUse& operator=(const LoggerInUse&) = delete;

    // Must be tested before the arrow is used, as the pointer may be null.
    explicit operator bool() const { return m_logger != nullptr; }
    INrvLogger* operator->() const { return m_logger; }

private:
    INrvLogger* m_logger;
};

// A cheap look that does not hold the logger. Whoever goes on to call it needs a LoggerInUse and
// has to test again.
bool exists(INrvLogger*& global)
{
    return std::atomic_ref(global).load() != nullptr;
}

void createLogger(INrvLogger*& global, const char* name)
{
    // A repeated log_init keeps the logger it finds. If the factory gave null, the next call tries
    // again.
    if (!exists(global)) {
        std::atomic_ref(global).store(CNrvLoggerFactory::CreateNrvLogger("LOG", name));
    }
}

void destroyLogger(INrvLogger*& global)
{
    // Clearing the pointer first means that no new user can get the logger once the count is read.
    // If the count is not 0, the logger is left undestroyed.
    INrvLogger* logger = std::atomic_ref(global).exchange(nullptr);
    // Only an exiting process has users left, and waiting for them could hang its exit.
    if (g_loggerUsers == 0) {
        CNrvLoggerFactory::DestroyNrvLogger(logger);
    }
}

bool isActivated(INrvLogger*& global)
{
    if (!exists(global)) {
        return false;
    }
    const LoggerInUse logger(global);
    // The logger may have gone since the check above, so the held pointer is tested once more.
    return logger && logger->IsActivated();
}

const char* orEmpty(const char* text)
{
    return text ? text : "";
}

const char* withoutFolders(const char* path)
{
    // Needs a path that is not null, and returns a pointer into it: "src/Trace/Names.cpp" gives
    // "Names.cpp", and a path without a slash is returned whole.
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

template <typename... Texts>
void writeMessage(INrvLogger*& global, int level, SourceSite site, const char* func,
                  const char* format, Texts... texts)
{
    const LoggerInUse logger(global);
    if (!logger) {
        return;
    }
    const ErrnoGuard keepErrno;
    // Sets no limit of its own, since records were already cut to their capacities when they were
    // built.
    TraceText message(SIZE_MAX);
    message.append(format, texts...);
    // Levels 0 to 3 pass unchanged, including 2, which RecordType::Error uses; a level of 7 would
    // be logged as debug.
    const bool known = level >= kLevelDebug && level <= kLevelCritical;
    // The logger passes cancellation points, and unwinding from there would end the process.
    int cancelState = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    // The finished message is passed as a value for "%s", so percent signs in traced data are not
    // read as directives.
    logger->nrv_log_msg(known ? static_cast<log_priority_t>(level) : kLogDebug,
                        "[%s@%d(%s())] [PID=-1 ThID=-1 SID=-1]%s",
                        withoutFolders(orEmpty(site.file)), site.line, orEmpty(func),
                        message.c_str());
    // Restores the state the thread had before, which may itself have been disabled.
    pthread_setcancelstate(cancelState, nullptr);
}

/// A record as far as its closing parenthesis.
TraceText openRecord(const char* func, CK_ULONG libraryNumber, std::string_view text)
{
    // The margin has to hold all but the text: function name, instance name, result and times. A
    // text of 100 bytes gives a capacity of 613; whatever goes beyond it is cut from the end of
    // the record.
    TraceText record(text.size() + kRecordMargin);
    // Library numbers are written as signed, so kNone appears as "libid=-1".
    record.append("[%s@%.255s]   (libid=%ld)\n(\n", orEmpty(func), instanceName(), libraryNumber);
    record.append(text).append(text.empty() ? ")" : "\n)");
    return record;
}

TraceText callRecord(const char* func, CK_ULONG libraryNumber, CK_RV rv, std::string_view text)
{
    TraceText record = openRecord(func, libraryNumber, text);
    // The closing parenthesis still lacks a line end here. The result brings its own; without a
    // result, a line end is added only if there was a text.
    if (rv != kNone) {
        record.append("   rv=0x%.8lX (%s)\n", rv, returnCodeText(rv));
    } else if (!text.empty()) {
        record.append("\n");
    }
    if (!g_bIsStart) {
        record.append(
            "\n   Command execution time: %ld (ms)\n   Total commands execution time: %ld (s)\n",
            lastCommandMilliseconds(), totalCommandSeconds());
    }
    return record;
}

TraceText semaphoreRecord(const char* func, CK_ULONG libraryNumber, CK_RV rv, std::string_view text,
                          int line)
{
    TraceText record(text.size() + kSemaphoreMargin);
    // The atomic increment gives concurrent records different numbers, starting at 0.
    // ADD_TRACK_fun gets here only while the log is on, so calls made with it off use up no
    // number.
    record.append("(l=%d)SEMAPHORE (%ld)", line, ulCptSem++);
    // Without a text the function name is left out as well.
    if (!text.empty()) {
        record.append(" [func=%s]", orEmpty(func));
    }
    record.append("(libid=%ld)", libraryNumber);
    if (rv != kNone) {
        record.append(" : rv=0x%.8lX (%s)", rv, returnCodeText(rv));
    }
    if (!text.empty()) {
        record.append(rv != kNone ? ": %s : " : " : %s : ", text);
    }
    return record;
}

// Replaces a record that ran out of memory by a fixed message instead of logging a fragment.
// Otherwise the result points into `record`, which must outlive its use.
const char* textOf(const TraceText& record)
{
    return record.outOfMemory() ? "malloc failure (szBuff)" : record.c_str();
}

} // namespace

void log_init() noexcept
{
    const ErrnoGuard keepErrno;
    createLogger(gpLogger, "TorvikPkcs11Multiplexer");
    createLogger(gpCardModificationLogger, "LogCardModif");
}

void log_deinit() noexcept
{
    destroyLogger(gpLogger);
    destroyLogger(gpCardModificationLogger);
}

bool IsLogActivated() noexcept
{
    return isActivated(gpLogger);
}

bool IsCardModifLogActivated() noexcept
{
    return isActivated(gpCardModificationLogger);
}

const char* instanceName() noexcept
{
    // Number 0 means that there is no name, so entries 1 to 255 of the table can be returned.
    return ulCurrentApp != 0 && ulCurrentApp < std::size(szAppName) ? szAppName[ulCurrentApp] : "";
}

void PKLog1(int level, const char* text, const char* file, int line, const char* func) noexcept
{
    // The fixed "%s" keeps the text from being parsed as a format; a null text is written as
    // "(null)".
    writeMessage(gpLogger, level, {file, line}, func, "%s", text);
}

void PKLog2(int level, const char* format, const char* arg, const char* file, int line,
            const char* func) noexcept
{
    writeMessage(gpLogger, level, {file, line}, func, format, arg);
}

void PKLog3(int level, const char* format, const char* arg1, const char* arg2, const char* file,
            int line, const char* func) noexcept
{
    writeMessage(gpLogger, level, {file, line}, func, format, arg1, arg2);
}

void PKLogCard(const char* format, const char* arg, const char* file, int line,
               const char* func) noexcept
{
    writeMessage(gpCardModificationLogger, kLevelInfo, {file, line}, func, format, arg);
}

void ADD_TRACK_fun(const char* func, CK_ULONG libraryNumber, CK_RV rv, const char* text,
                   RecordType type, SourceSite site) noexcept
{
    // Tested before anything is built, so that tracing costs little while it is off.
    if (!IsLogActivated()) {
        return;
    }
    if (type == RecordType::Semaphore) {
        const TraceText record = semaphoreRecord(func, libraryNumber, rv, orEmpty(text), site.line);
        // The record is a named local because textOf may return a pointer into it, which has to
        // last until the call ends.
        PKLog3(kLevelCritical, kSemaphoreFrame, textOf(record), instanceName(), site.file,
               site.line, func);
    } else {
        // The other types have the numbers of their levels.
        const TraceText record = callRecord(func, libraryNumber, rv, orEmpty(text));
        PKLog2(static_cast<int>(type), kRecordFrame, textOf(record), site.file, site.line, func);
    }
}

void ADD_TRACK2_fun(const char* func, CK_ULONG libraryNumber, const char* text,
                    SourceSite site) noexcept
{
    if (!IsCardModifLogActivated()) {
        return;
    }
    const std::string_view body = orEmpty(text);
    TraceText record = openRecord(func, libraryNumber, body);
    // Mirrors callRecord for a record without a result: only a text is followed by a line end.
    // Neither result nor times are written to this log.
    record.append(body.empty() ? "" : "\n");
    PKLogCard(kRecordFrame, textOf(record), site.file, site.line, func);
}

void traceResult(const char* func, CK_RV rv, SourceSite site) noexcept
{
    if (IsLogActivated()) {
        // The temporary text lives until the whole call has ended, so the pointer from c_str()
        // stays valid inside PKLog1.
        PKLog1(kLevelCritical, argumentText("[rv=0x%.8lX : l=%d]\n", rv, site.line).c_str(),
               site.file, site.line, func);
    }
}

} // namespace torvik
