#include "EndToEnd/Shell.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace torvik::test {
namespace {

void require(bool done, const char* what)
{
    if (!done) {
        throw std::system_error(errno, std::generic_category(), what);
    }
}

/// A pseudo-terminal for one child process. The child holds the terminal from the start, so it
/// counts as closed only once the child and all that inherited it have let go.
class Terminal {
public:
    Terminal() : m_master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        require(m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0, "posix_openpt");
        char name[64];
        require(ptsname_r(m_master, name, sizeof name) == 0, "ptsname_r");
        m_child = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        require(m_child >= 0, "open");
    }

    ~Terminal()
    {
        leaveToChild();
        close(m_master);
    }

    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    /// In the child: makes this its controlling terminal and its standard streams.
    void attach() const
    {
        require(setsid() >= 0 && ioctl(m_child, TIOCSCTTY, 0) == 0, "setsid");
        for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
            require(dup2(m_child, stream) == stream, "dup2");
        }
    }

    /// In the parent, once the child has started.
    void leaveToChild()
    {
        if (m_child >= 0) {
            close(m_child);
            m_child = -1;
        }
    }

    /// Appends what the terminal shows within `pause`. False once it is closed.
    bool read(std::string& screen, std::chrono::milliseconds pause) const
    {
        pollfd output{.fd = m_master, .events = POLLIN, .revents = 0};
        if (poll(&output, 1, static_cast<int>(pause.count())) <= 0) {
            return true;
        }
        char buffer[4096];
        const ssize_t length = ::read(m_master, buffer, sizeof buffer);
        if (length > 0) {
            screen.append(buffer, static_cast<std::size_t>(length));
        }
        return length > 0 || (length < 0 && errno == EINTR);
    }

    /// Whether a program reads without echo, as at a password prompt.
    bool hidesInput() const
    {
        termios settings{};
        return tcgetattr(m_master, &settings) == 0 && (settings.c_lflag & ECHO) == 0;
    }

    void type(const std::string& keys) const
    {
        require(write(m_master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size()),
                "write");
    }

private:
    int m_master;
    int m_child;
};

} // namespace

testing::AssertionResult succeedsAtTerminal(const std::string& script, std::string_view answer)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kLimit = std::chrono::minutes(1);
    constexpr auto kPause = std::chrono::milliseconds(10);

    Terminal terminal;
    const std::string whole = "set -euxo pipefail\n" + script;
    ChildProcess shell([&] {
        terminal.attach();
        std::filesystem::current_path(Sandbox::folder());
        return execlp("bash", "bash", "-c", whole.c_str(), nullptr);
    });
    terminal.leaveToChild();

    std::string screen;
    std::size_t answered = 0; // How much had been shown when the last answer was typed.
    bool inUse = true;
    for (const auto deadline = Clock::now() + kLimit; inUse && Clock::now() < deadline;) {
        inUse = terminal.read(screen, kPause);
        // A prompt is an unfinished line.
        if (inUse && screen.size() > answered && !screen.ends_with('\n') && terminal.hidesInput()) {
            terminal.type(std::string(answer) + "\r");
            answered = screen.size();
        }
    }
    if (inUse) {
        shell.kill();
    }
    writeFile(Sandbox::folder() / "screen", screen);
    return testing::AssertionResult(shell.wait() == 0 && !inUse)
           << (inUse ? "The terminal was still in use at the deadline:\n" : "") << screen;
}

} // namespace torvik::test
