// From a message to a line on the logger's outputs.

#include "Platform/NrvLog/NrvLog.h"

#include "Platform/NrvLog/LogOutputs.h"
#include "Platform/TimeAPI/TimeAPI.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

using namespace torvik;

namespace {

struct Style {
    const char* label;
    const char* colourStart;
    const char* colourEnd;
};

/// By priority.
constexpr Style kStyles[] = {
    {"DEBUG   :", "", ""},
    {"INFO    :", "\033[34m", "\033[0m"},
    {"ERROR   :", "\033[35m", "\033[0m"},
    {"CRITICAL:", "\033[01;31m", "\033[0m"},
};

bool isKnown(log_priority_t priority)
{
    return priority <= kLogCritical;
}

bool isEnabled(std::uint32_t level, std::uint32_t mask)
{
    return mask != 0 && (mask & level) == level;
}

/// Null when the text cannot be formatted or there is no memory for it.
[[gnu::format(printf, 1, 0)]] std::unique_ptr<char[]> formatText(const char* format,
                                                                 std::va_list arguments)
{
    if (format == nullptr) {
        return nullptr;
    }
    std::va_list measured;
    va_copy(measured, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measured);
    va_end(measured);
    if (length < 0) {
        return nullptr;
    }
    const std::size_t size = static_cast<std::size_t>(length) + 1;
    std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
    if (!text || std::vsnprintf(text.get(), size, format, arguments) < 0) {
        return nullptr;
    }
    return text;
}

std::string formatLine(std::uint32_t number, const char* label, const char* text)
{
    // One reading of the clock, or the milliseconds could belong to the next second.
    const SysTimeValue now = SYS_GetTickCount();
    const std::time_t seconds = now.seconds;
    std::tm local{};
    char stamp[40] = "";
    if (localtime_r(&seconds, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    }
    char head[96];
    std::snprintf(head, sizeof head, "%06u:%s[%s.%03d] ", number, label, stamp,
                  now.microseconds / 1000);
    return std::string(head).append(text).append("\n");
}

} // namespace

int CNrvLoggerInternal::nrv_log_msg(log_priority_t priority, const char* format, ...)
{
    if (!MustLog(priority)) {
        return 0;
    }
    std::va_list arguments;
    va_start(arguments, format);
    const auto text = formatText(format, arguments);
    va_end(arguments);
    return DoLog(priority, text.get());
}

int CNrvLoggerInternal::nrv_log_xxd(log_priority_t priority, const char* prefix,
                                    const unsigned char* bytes, int length)
try {
    if (!MustLog(priority) || (bytes == nullptr && length > 0)) {
        return 0;
    }
    std::string text = prefix != nullptr ? prefix : "";
    if (std::ssize(text) + 3 * std::ptrdiff_t{length} < 0) {
        return 0;
    }
    for (int i = 0; i < length; ++i) {
        constexpr char kDigits[] = "0123456789ABCDEF";
        text += {kDigits[bytes[i] / 16], kDigits[bytes[i] % 16], ' '};
    }
    return DoLog(priority, text.c_str());
} catch (const std::bad_alloc&) {
    return 0;
}

int CNrvLoggerInternal::nrv_log_msg_xxd(log_priority_t priority, const unsigned char* bytes,
                                        int length, const char* format, ...)
{
    if (!MustLog(priority)) {
        return 0;
    }
    std::va_list arguments;
    va_start(arguments, format);
    const auto prefix = formatText(format, arguments);
    va_end(arguments);
    return prefix ? nrv_log_xxd(priority, prefix.get(), bytes, length) : 0;
}

std::uint32_t CNrvLoggerInternal::ConvertLevel(log_priority_t priority)
{
    return isKnown(priority) ? 1U << priority : 0;
}

const char* CNrvLoggerInternal::GetLevelString(std::uint32_t level)
{
    for (const log_priority_t priority : {kLogDebug, kLogInfo, kLogError, kLogCritical}) {
        if (level == ConvertLevel(priority)) {
            return kStyles[priority].label;
        }
    }
    return "UNKNOWN_LOG_LEVEL";
}

bool CNrvLoggerInternal::MustLog(log_priority_t priority)
{
    return activated && outputs != 0 && isEnabled(ConvertLevel(priority), levelMask);
}

int CNrvLoggerInternal::DoLog(log_priority_t priority, const char* text)
try {
    const std::uint32_t level = ConvertLevel(priority);
    if (text == nullptr || !isEnabled(level, levelMask)) {
        return 0;
    }
    if (!isKnown(priority)) {
        return -1;
    }
    return LogIt(priority, formatLine(counter++, GetLevelString(level), text).c_str());
} catch (const std::bad_alloc&) {
    return 0;
}

int CNrvLoggerInternal::CreateLogMessage(std::uint32_t level, const char* text, char* out)
try {
    if (text == nullptr || !isEnabled(level, levelMask)) {
        return 0;
    }
    const std::string line = formatLine(counter, GetLevelString(level), text);
    if (out != nullptr) {
        std::memcpy(out, line.c_str(), line.size() + 1);
    }
    // The terminator, and room for a line number that grows between measuring and storing.
    return static_cast<int>(line.size() + 4);
} catch (const std::bad_alloc&) {
    return 0;
}

int CNrvLoggerInternal::LogIt(log_priority_t priority, const char* line)
try {
    if (line == nullptr) {
        return 0;
    }
    const bool toFile = (outputs & kTextFileOutput) != 0 && fileName[0] != '\0';
    const bool lost = toFile && !appendToLogFile(fileName, fileLockSem, line);
    if ((outputs & kStdErrOutput) != 0) {
        const Style& style = kStyles[colour && isKnown(priority) ? priority : kLogDebug];
        writeToStdErr(std::string(style.colourStart) + line + style.colourEnd + "\n");
    }
    return lost ? -1 : 0;
} catch (const std::bad_alloc&) {
    return -1;
}
