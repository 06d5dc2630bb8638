// A logger's life and settings. Its lines are made in LogLines.cpp.

#include "Platform/NrvLog/NrvLog.h"

#include "Platform/ConfigFile/ConfigFile.h"
#include "Platform/NrvLog/LogOutputs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

using namespace torvik;

namespace {

// Also the answer for a node path or logger name that is too long, and for memory that runs out.
constexpr int kNodeUnreadable = -1;
constexpr int kNameMissing = -2;
constexpr int kChildMissing = -4;

/// Stores a text that fits the field. One that does not is refused: cut, it would name another.
template <std::size_t Capacity>
bool assign(char (&field)[Capacity], std::string_view text)
{
    // The last place is kept for the terminator, so a 260-byte field takes at most 259 characters.
    // A refused text leaves the field as it was.
    if (text.size() >= Capacity) {
        return false;
    }
    // Zeroing the whole rest terminates the text and leaves nothing of a longer one stored before.
    std::fill(std::copy(text.begin(), text.end(), field), std::end(field), '\0');
    return true;
}

const char* nameOrDefault(const char* name)
{
    return name != nullptr && *name != '\0' ? name : "DefaultConfig";
}

bool isOn(ConfigNode& node, const char* key)
{
    // A missing key counts as off, and any integer but 0 as on.
    return node.integer(key).value_or(0) != 0;
}

/// Reads the output bits, and into `fileName` the location of a text-file output.
template <std::size_t Capacity>
std::uint32_t readOutputs(ConfigNode& node, char (&fileName)[Capacity])
{
    std::uint32_t outputs = 0;
    if (isOn(node, "Output.Type.TextFile")) {
        const auto location = node.text("Output.Location");
        // Without a usable location the file output stays off, although `fileName` still holds
        // what the caller put there. The other two bits are added below: text file and standard
        // error together give 2 | 4 = 6.
        outputs = location && assign(fileName, *location) ? kTextFileOutput : 0;
    }
    outputs |= isOn(node, "Output.Type.DEBUGGER") ? kDebuggerOutput : 0;
    outputs |= isOn(node, "Output.Type.StdErr") ? kStdErrOutput : 0;
    return outputs;
}

std::int64_t readMaxFileSize(ConfigNode& node)
{
    const std::int64_t kibibytes = node.integer("Output.TextFile.MaxKByteSize").value_or(0);
    // 64 becomes 65536 bytes; a missing, zero or negative size becomes -1.
    return kibibytes > 0 ? kibibytes * 1024 : -1;
}

/// Adds the node's levels to the mask. Only the debug level starts the mask afresh.
std::uint32_t readLevels(ConfigNode& node, std::uint32_t mask)
{
    constexpr auto bit = CNrvLoggerInternal::ConvertLevel;
    mask = isOn(node, "Log.Level.DEBUG") ? bit(kLogDebug) : mask;
    mask |= isOn(node, "Log.Level.INFO") ? bit(kLogInfo) : 0;
    mask |= isOn(node, "Log.Level.ERROR") ? bit(kLogError) : 0;
    mask |= isOn(node, "Log.Level.CRITICAL") ? bit(kLogCritical) : 0;
    return mask;
}

bool terminalHasColour()
{
    constexpr std::string_view kTerminals[] = {"linux", "xterm", "xterm-color",
                                               "Eterm", "rxvt",  "rxvt-unicode"};
    const char* terminal = std::getenv("TERM");
    // Whole names are compared, so "xterm-256color" does not match "xterm".
    return terminal != nullptr && std::find(std::begin(kTerminals), std::end(kTerminals),
                                            terminal) != std::end(kTerminals);
}

} // namespace

CNrvLoggerInternal::CNrvLoggerInternal()
{
    initialized = log_custom_init("", nullptr) == 0;
    CNrvLoggerInternal::nrv_log_msg(kLogInfo, "Logger '%s' is created", loggerName);
}

CNrvLoggerInternal::CNrvLoggerInternal(const char* configNode, const char* name)
{
    if (log_custom_init(configNode, name) != 0) {
        return;
    }
    initialized = true;
    // Known only once the settings are read. The semaphore's name is the same for every logger,
    // whatever file it writes to.
    if ((outputs & kTextFileOutput) != 0 && fileName[0] != '\0') {
        fileLockSem = SYS_SemaphoreInit("NRVLOG_LOGFILE_SEM_NRV_");
    }
    // Neither text can be refused here, because log_custom_init has already checked both lengths.
    // The name must be in place before the message below uses it.
    assign(configName, configNode);
    assign(loggerName, nameOrDefault(name));
    CNrvLoggerInternal::nrv_log_msg(kLogInfo, "Logger '%s' is created", loggerName);
}

CNrvLoggerInternal::~CNrvLoggerInternal()
{
    CNrvLoggerInternal::nrv_log_msg(kLogInfo, "Logger '%s' is destroyed", loggerName);
}

int CNrvLoggerInternal::log_custom_init(const char* configNode, const char* name)
try {
    // Cleared before anything can fail, so a logger that is switched off or whose node is missing
    // has no outputs left from an earlier reading.
    outputs = 0;
    // GetLogParams reports this name as long as no configured location replaces it.
    assign(fileName, "C:\\NrvLog.log");

    const char* key = nameOrDefault(name);
    ConfigNode switches(configNode);
    // The node is tested first, so the lengths are measured only once it has opened.
    if (!switches || std::strlen(configNode) >= sizeof configName ||
        std::strlen(key) >= sizeof loggerName) {
        return kNodeUnreadable;
    }
    const auto enabled = switches.integer(key);
    if (!enabled) {
        configured = false;
        return kNameMissing;
    }
    // Switched off is a success: the logger counts as initialised, and its child node is not
    // looked at.
    if (*enabled == 0) {
        activated = configured = false;
        return 0;
    }

    // For node "Log" and name "App", the switch is the integer "App" in "Log", and the settings
    // are in "Log/App". Building the path may throw, which the handler below turns into an error
    // code.
    ConfigNode settings(std::string(configNode).append("/").append(key).c_str());
    if (!settings) {
        return kChildMissing;
    }
    outputs = readOutputs(settings, fileName);
    maxFileSize = readMaxFileSize(settings);
    // Must follow readOutputs, which fills in the file name.
    fileLength = (outputs & kTextFileOutput) != 0 ? touchLogFile(fileName) : 0;
    // The old mask goes in, so when the settings are read again with debug off, levels add up:
    // info from before and error now leave both on.
    levelMask = readLevels(settings, levelMask);
    // A missing entry empties the field, while one of 5200 characters or more leaves the earlier
    // text.
    assign(customs, settings.text("Log.Customs").value_or(""));
    activated = configured = true;
    counter = 0;
    colour = (outputs & kStdErrOutput) != 0 && terminalHasColour();
    return 0;
} catch (const std::bad_alloc&) {
    return kNodeUnreadable;
}

int CNrvLoggerInternal::log_init(char* name)
{
    // Only the settings are read anew: the logger keeps its stored name, its semaphore and its
    // initialised state, whatever the result.
    return log_custom_init(configName, name);
}

bool CNrvLoggerInternal::IsInitialized()
{
    return initialized;
}

bool CNrvLoggerInternal::IsActivated()
{
    return activated;
}

int CNrvLoggerInternal::GetLogParams(nrv_log_param_tag* params)
{
    if (params == nullptr) {
        return 0;
    }
    *params = {};
    if (!initialized) {
        params->maxFileSize = -1;
        return 0;
    }
    // The texts fit, since each field is as large as the member it is copied from.
    assign(params->configName, configName);
    assign(params->loggerName, loggerName);
    params->activated = activated;
    params->criticalLevel = (levelMask & ConvertLevel(kLogCritical)) != 0;
    params->debugLevel = (levelMask & ConvertLevel(kLogDebug)) != 0;
    params->errorLevel = (levelMask & ConvertLevel(kLogError)) != 0;
    params->infoLevel = (levelMask & ConvertLevel(kLogInfo)) != 0;
    params->debuggerOutput = (outputs & kDebuggerOutput) != 0;
    params->stdErrOutput = (outputs & kStdErrOutput) != 0;
    params->textFileOutput = (outputs & kTextFileOutput) != 0;
    params->maxFileSize = static_cast<std::int32_t>(maxFileSize);
    assign(params->fileName, fileName);
    assign(params->customs, customs);
    params->configured = configured;
    return 1;
}

INrvLogger* CNrvLoggerFactory::CreateNrvLogger(const char* configNode, const char* loggerName)
{
    std::unique_ptr<INrvLogger> logger(new (std::nothrow)
                                           CNrvLoggerInternal(configNode, loggerName));
    // A logger that failed to initialise is deleted here by the unique_ptr; otherwise the caller
    // owns it and hands it to DestroyNrvLogger.
    return logger && logger->IsInitialized() ? logger.release() : nullptr;
}

void CNrvLoggerFactory::DestroyNrvLogger(INrvLogger* logger)
{
    delete logger;
}
