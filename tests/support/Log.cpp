#include "support/Log.h"

#include "support/Sandbox.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <regex.h>

namespace torvik::test {
namespace {

constexpr std::array<std::string_view, 4> kLevels{"DEBUG", "INFO", "ERROR", "CRITICAL"};
constexpr std::array<std::string_view, 4> kKinds{"Call", "Semaphore", "Result", "Plain"};

constexpr const char* kLineStart = R"(^[0-9]{6,}:([A-Z ]{8}):\[[-0-9 :.]{23}\] )";

/// A POSIX pattern, in which ^ is the start of a line. std::regex would overflow the stack on a
/// long record.
class Pattern {
public:
    explicit Pattern(const char* expression)
    {
        if (regcomp(&m_compiled, expression, REG_EXTENDED | REG_NEWLINE) != 0) {
            throw std::invalid_argument(expression);
        }
    }
    ~Pattern() { regfree(&m_compiled); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    /// Replaces every match; "$1" stands for its first group.
    std::string replace(const std::string& text, const std::string& replacement) const
    {
        std::string result;
        const char* rest = text.c_str();
        regmatch_t match[2];
        while (regexec(&m_compiled, rest, 2, match, result.empty() ? 0 : REG_NOTBOL) == 0) {
            std::string filled = replacement;
            if (const auto mark = filled.find("$1"); mark != std::string::npos) {
                filled.replace(mark, 2, std::string(rest + match[1].rm_so, rest + match[1].rm_eo));
            }
            result.append(rest, rest + match[0].rm_so).append(filled);
            rest += match[0].rm_eo;
        }
        return result + rest;
    }

    bool matches(const std::string& text) const
    {
        return regexec(&m_compiled, text.c_str(), 0, nullptr, 0) == 0;
    }

private:
    regex_t m_compiled{};
};

/// What is left of a message while it is taken apart from both ends. The functions that take a
/// marker throw when it is missing, so that a malformed record fails its test.
struct Rest {
    bool skip(std::string_view start)
    {
        const bool found = text.starts_with(start);
        text.remove_prefix(found ? start.size() : 0);
        return found;
    }

    /// Takes off all up to and with the first marker, and gives what stood before it.
    std::string upTo(std::string_view marker)
    {
        const std::size_t at = require(text.find(marker), marker);
        std::string before(text.substr(0, at));
        text.remove_prefix(at + marker.size());
        return before;
    }

    /// Takes off all from the last marker on, and gives what stood behind it.
    std::string from(std::string_view marker)
    {
        const std::size_t at = require(text.rfind(marker), marker);
        std::string behind(text.substr(at + marker.size()));
        text = text.substr(0, at);
        return behind;
    }

    bool contains(std::string_view marker) const { return text.find(marker) != text.npos; }

    std::size_t require(std::size_t at, std::string_view marker) const
    {
        if (at == text.npos) {
            throw std::runtime_error("no \"" + std::string(marker) + "\" in the log message " +
                                     std::string(text));
        }
        return at;
    }

    std::string_view text;
};

CK_RV hexadecimal(const std::string& digits)
{
    return std::stoul(digits, nullptr, 16);
}

void parseCall(Rest& rest, LogRecord& record)
{
    constexpr std::string_view kTimes = "\n   Command execution time: ";
    constexpr std::string_view kRv = "\n)   rv=0x";

    rest.from("\n---- END ----------------------\n");
    rest.upTo("]   (libid=");
    record.libid = std::stol(rest.upTo(")\n("));
    record.timed = rest.contains(kTimes);
    if (record.timed) {
        rest.from(kTimes);
    }
    if (rest.contains(kRv)) {
        record.rv = hexadecimal(rest.from(kRv));
    } else {
        rest.from("\n)");
    }
    rest.skip("\n");
    record.text = rest.text;
}

void parseSemaphore(Rest& rest, LogRecord& record)
{
    rest.from(") :\n    ");
    rest.upTo("(libid=");
    record.libid = std::stol(rest.upTo(")"));
    if (rest.skip(" : rv=0x")) {
        record.rv = hexadecimal(rest.upTo(" ("));
        if (rest.text.ends_with(" : ")) {
            rest.upTo("): ");
        }
    } else {
        rest.skip(" : ");
    }
    if (rest.text.ends_with(" : ")) {
        rest.from(" : ");
        record.text = rest.text;
    }
}

LogRecord parse(const std::string& message)
{
    Rest rest{message};
    LogRecord record;
    rest.upTo(":");
    const std::string label = rest.upTo(":");
    const auto* level = std::ranges::find(kLevels, label.substr(0, label.find(' ')));
    record.priority = static_cast<Priority>(level - kLevels.begin());
    rest.upTo("] ");
    rest.from("\n");

    // The logger's own lines name no function.
    if (rest.skip("[")) {
        rest.upTo("(");
        record.function = rest.upTo("())] [PID=-1 ThID=-1 SID=-1]");
    }
    if (rest.skip("\n---- BEGIN ----------------------\n")) {
        parseCall(rest, record);
    } else if (rest.skip("\n---- BEGIN : \n")) {
        record.kind = LogRecord::Kind::Semaphore;
        parseSemaphore(rest, record);
    } else if (rest.skip("[rv=0x")) {
        record.kind = LogRecord::Kind::Result;
        record.rv = hexadecimal(rest.upTo(" : l="));
    } else {
        record.kind = LogRecord::Kind::Plain;
        record.text = rest.text;
    }
    return record;
}

} // namespace

std::ostream& operator<<(std::ostream& stream, const LogRecord& record)
{
    stream << '\n'
           << kKinds.at(static_cast<std::size_t>(record.kind)) << ' '
           << kLevels.at(static_cast<std::size_t>(record.priority)) << ' ' << record.function
           << " libid=" << record.libid;
    if (record.rv) {
        stream << " rv=0x" << std::hex << *record.rv << std::dec;
    }
    stream << (record.timed ? " timed \"" : " \"");
    for (const char character : record.text) {
        stream << (character == '\n' ? std::string("\\n") : std::string(1, character));
    }
    return stream << '"';
}

void Log::enable(const std::vector<Priority>& levels) const
{
    std::string node = "Output.Type.TextFile: 1\nOutput.Location: " + path().string() + "\n";
    for (const Priority level : levels) {
        node.append("Log.Level.")
            .append(kLevels.at(static_cast<std::size_t>(level)))
            .append(": 1\n");
    }
    const std::filesystem::path loggers = Sandbox::configRoot() / "LOG";
    writeFile(loggers / m_name, node);
    writeFile(loggers / "conf", readFile(loggers / "conf") + m_name + ": 1\n");
}

void Log::clear() const
{
    writeFile(path(), "");
}

std::filesystem::path Log::path() const
{
    return Sandbox::folder() / (m_name + ".log");
}

std::string Log::text() const
{
    return readFile(path());
}

std::vector<LogRecord> Log::all() const
{
    const Pattern lineStart(kLineStart);
    std::vector<std::string> messages;
    std::istringstream lines(text());
    for (std::string line; std::getline(lines, line);) {
        if (messages.empty() || lineStart.matches(line)) {
            messages.emplace_back();
        }
        messages.back().append(line).append("\n");
    }
    std::vector<LogRecord> parsed;
    std::ranges::transform(messages, std::back_inserter(parsed), parse);
    return parsed;
}

std::vector<LogRecord> Log::select(LogRecord::Kind kind, const std::string& function) const
{
    std::vector<LogRecord> found = all();
    std::erase_if(found, [&](const LogRecord& record) {
        return record.kind != kind || (!function.empty() && record.function != function);
    });
    return found;
}

std::vector<LogRecord> Log::records(const std::string& function) const
{
    return select(LogRecord::Kind::Call, function);
}

std::vector<CK_RV> Log::results(const std::string& function) const
{
    std::vector<CK_RV> answers;
    std::ranges::transform(select(LogRecord::Kind::Result, function), std::back_inserter(answers),
                           [](const LogRecord& line) { return line.rv.value(); });
    return answers;
}

std::string normalised(std::string text)
{
    constexpr std::pair<const char*, const char*> kReplacements[] = {
        {kLineStart, "$1: "},
        {R"(\[[^][@ ]*@[0-9]+\()", "[FILE@LINE("},
        {R"((\(| : )l=[0-9]+)", "$1l=LINE"},
        {R"( time: -?[0-9]+ \()", " time: N ("},
        // Return codes, flags and types have eight digits, or else sixteen.
        {R"(0x[0-9a-f]{9,12}\b)", "PTR"},
    };
    for (const auto& [expression, replacement] : kReplacements) {
        text = Pattern(expression).replace(text, replacement);
    }
    return text;
}

std::vector<LogRecord> normalised(std::vector<LogRecord> records)
{
    for (LogRecord& record : records) {
        record.text = normalised(record.text);
    }
    return records;
}

} // namespace torvik::test
