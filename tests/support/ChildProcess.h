#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <sys/types.h>

namespace torvik::test {

/// A forked process that runs one function, whose result is its exit status. It ends without
/// exit handlers unless the function calls exit, and it never outlives its owner.
class ChildProcess {
public:
    explicit ChildProcess(const std::function<int()>& body);
    ~ChildProcess() { kill(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Waits for the end. The exit status, or 128 plus the number of the fatal signal.
    int wait();

    /// The same, but nothing when the process still runs after the limit.
    std::optional<int> wait(std::chrono::milliseconds limit);

    /// Ends the process at once with SIGKILL, if it still runs, and waits for it.
    void kill();

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
    std::optional<int> m_status;
};

/// For a forked child: makes its standard error a pipe that nobody reads, and SIGPIPE deadly, as
/// for a host whose reader has gone. False when that fails.
bool breakStandardError();

/// A one-way signal between threads or forked processes. Each raise satisfies one wait.
class Event {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void raise() const;

    /// False when the time passes first.
    [[nodiscard]] bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    int m_pipe[2]{};
};

} // namespace torvik::test
