#pragma once

#include "Platform/Export.h"
#include "Platform/SemaphoreAPI/SemaphoreAPI.h"

#include <atomic>
#include <cstdint>

enum log_priority_t : std::uint32_t { kLogDebug, kLogInfo, kLogError, kLogCritical };

/// A logger's settings, as GetLogParams reports them. Each flag is 0 or 1.
struct [[gnu::packed]] nrv_log_param_tag {
    char configName[260];
    char loggerName[260];
    std::uint8_t activated;
    std::uint8_t criticalLevel;
    std::uint8_t debugLevel;
    std::uint8_t errorLevel;
    std::uint8_t infoLevel;
    std::uint8_t debuggerOutput;
    std::uint8_t stdErrOutput;
    std::uint8_t textFileOutput;
    std::int32_t maxFileSize;
    char fileName[260];
    char customs[5200];
    std::uint8_t configured;
};
static_assert(sizeof(nrv_log_param_tag) == 5993);

/// Writes numbered, time-stamped lines, from any thread. The three writers answer 0, also for a
/// message that is filtered out or cannot be formatted, and -1 for an unknown priority or a line
/// that the log file did not get. The order of the functions is part of the binary interface.
class TORVIK_EXPORT INrvLogger {
public:
    /// Logs a printf-style message.
    [[gnu::format(printf, 3, 4)]] virtual int nrv_log_msg(log_priority_t priority,
                                                          const char* format, ...) = 0;

    /// Logs the prefix, which may be null, and the bytes in hexadecimal.
    virtual int nrv_log_xxd(log_priority_t priority, const char* prefix, const unsigned char* bytes,
                            int length) = 0;

    /// Logs a printf-style message and the bytes in hexadecimal.
    [[gnu::format(printf, 5, 6)]] virtual int nrv_log_msg_xxd(log_priority_t priority,
                                                              const unsigned char* bytes,
                                                              int length, const char* format,
                                                              ...) = 0;

    /// Whether the configuration could be read.
    virtual bool IsInitialized() = 0;

    /// Reports the settings and answers 1. A logger that is not initialised reports none: 0.
    virtual int GetLogParams(nrv_log_param_tag* params) = 0;

    /// Whether the configuration switches the logger on.
    virtual bool IsActivated() = 0;

    virtual ~INrvLogger() = default;
};

/// The logger that the configuration store describes: an integer named after it in `configNode`
/// switches it on, and the child node of the same name holds its outputs and levels.
class TORVIK_EXPORT CNrvLoggerInternal : public INrvLogger {
public:
    /// The logger "DefaultConfig" of the store's root. It appends without the file semaphore.
    CNrvLoggerInternal();

    /// A null or empty name stands for "DefaultConfig". With a node or name of more than 259
    /// characters the logger is not initialised.
    CNrvLoggerInternal(const char* configNode, const char* name);

    ~CNrvLoggerInternal() override;
    CNrvLoggerInternal(const CNrvLoggerInternal&) = delete;
    CNrvLoggerInternal& operator=(const CNrvLoggerInternal&) = delete;

    [[gnu::format(printf, 3, 4)]] int nrv_log_msg(log_priority_t priority, const char* format,
                                                  ...) override;
    int nrv_log_xxd(log_priority_t priority, const char* prefix, const unsigned char* bytes,
                    int length) override;
    [[gnu::format(printf, 5, 6)]] int nrv_log_msg_xxd(log_priority_t priority,
                                                      const unsigned char* bytes, int length,
                                                      const char* format, ...) override;
    bool IsInitialized() override;
    int GetLogParams(nrv_log_param_tag* params) override;
    bool IsActivated() override;

    /// Reads the settings of the named logger, while no other thread uses this one. 0, or -1 when
    /// the node cannot be read, -2 when it lacks the name, -4 when the child node is missing.
    int log_custom_init(const char* configNode, const char* name);

    /// log_custom_init with the node that the logger was made from.
    int log_init(char* name);

    /// The priority's bit in the level mask; 0 for an unknown priority.
    static std::uint32_t ConvertLevel(log_priority_t priority);

    /// The label that the lines of a level carry.
    static const char* GetLevelString(std::uint32_t level);

    /// Whether a message of that priority passes the filter.
    bool MustLog(log_priority_t priority);

    /// Makes the text the logger's next line and writes it.
    int DoLog(log_priority_t priority, const char* text);

    /// The buffer size that the text needs as the logger's next line, or 0 when the level is off.
    /// The line is stored in `out` unless that is null.
    int CreateLogMessage(std::uint32_t level, const char* text, char* out);

    /// Writes a finished line to every output.
    int LogIt(log_priority_t priority, const char* line);

private:
    std::uint32_t outputs = 0;
    char fileName[260] = "";
    std::uint32_t levelMask = 0;
    bool initialized = false;
    bool activated = false;
    bool configured = false;
    bool colour = false;
    [[maybe_unused]] std::uint32_t reserved = 1;
    std::atomic<std::uint32_t> counter = 0;
    char configName[260] = "";
    char loggerName[260] = "DefaultConfig";
    std::int64_t maxFileSize = -1; ///< Reported, never enforced.
    SysSemaphoreHandle fileLockSem = torvik::kNoSemaphore;
    char customs[5200] = "";
    std::int64_t fileLength = 0; ///< Of the log file, when the settings were read.
};

class TORVIK_EXPORT CNrvLoggerFactory {
public:
    CNrvLoggerFactory() = delete;

    /// A new logger, possibly switched off; null when its configuration cannot be read.
    static INrvLogger* CreateNrvLogger(const char* configNode, const char* loggerName);

    /// Deletes a logger made by CreateNrvLogger. Null is allowed.
    static void DestroyNrvLogger(INrvLogger* logger);
};
