#pragma once

#include <torvik/cryptoki.h>

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace torvik::test {

/// A record of type 0 is Debug, of type 1 Info and of type 2 Error. Semaphore records and result
/// lines are Critical.
enum class Priority { Debug, Info, Error, Critical };

/// One message of a log, taken apart.
struct LogRecord {
    enum class Kind {
        Call,      ///< An entry, exit or note record, or a record of the card log.
        Semaphore, ///< A wait for or a release of a semaphore.
        Result,    ///< The line that closes a call. It has `rv` and no text.
        Plain,     ///< Anything else, such as a banner.
    };

    bool operator==(const LogRecord&) const = default;

    Kind kind = Kind::Call;
    Priority priority = Priority::Info;
    std::string function{};
    long libid = -1;
    std::string text{}; ///< Exactly what the function wrote, without the record around it.
    std::optional<CK_RV> rv{};
    bool timed = false; ///< Whether the two lines of execution times follow.
};

std::ostream& operator<<(std::ostream& stream, const LogRecord& record);

/// One of the module's two logs. Every reading sees the file as it is then.
class Log {
public:
    static Log trace() { return Log("TorvikPkcs11Multiplexer"); }
    static Log card() { return Log("LogCardModif"); }

    /// Switches it on, for a module that is loaded afterwards.
    void enable(const std::vector<Priority>& levels = {Priority::Debug, Priority::Info,
                                                       Priority::Error, Priority::Critical}) const;

    /// Forgets what has been written so far.
    void clear() const;

    std::filesystem::path path() const;
    std::string text() const;

    /// The messages of every kind.
    std::vector<LogRecord> all() const;

    /// The records of kind Call, of one function or of all.
    std::vector<LogRecord> records(const std::string& function = "") const;

    /// The answers in the result lines, of one function or of all.
    std::vector<CK_RV> results(const std::string& function = "") const;

private:
    explicit Log(const char* name) : m_name(name) {}
    std::vector<LogRecord> select(LogRecord::Kind kind, const std::string& function) const;

    std::string m_name;
};

/// Takes out what differs from run to run. A pointer other than "(nil)" becomes "PTR", a line
/// number "LINE", a source file "FILE" and an execution time "N"; the counter and the time stamp of
/// a line go, so that it begins "INFO    : [FILE@LINE(C_Sign())] ".
std::string normalised(std::string text);
std::vector<LogRecord> normalised(std::vector<LogRecord> records);

} // namespace torvik::test
