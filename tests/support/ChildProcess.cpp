#include "support/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace torvik::test {
namespace {

void require(bool done, const char* what)
{
    if (!done) {
        throw std::system_error(errno, std::generic_category(), what);
    }
}

/// Being noexcept keeps an exception from unwinding into the child's copy of the test.
[[noreturn]] void runAndEnd(const std::function<int()>& body) noexcept
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int status = body();
    std::fflush(nullptr);
    _exit(status);
}

int statusOf(int waitStatus)
{
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

} // namespace

ChildProcess::ChildProcess(const std::function<int()>& body)
{
    std::fflush(nullptr);
    m_pid = fork();
    require(m_pid >= 0, "fork");
    if (m_pid == 0) {
        runAndEnd(body);
    }
}

int ChildProcess::wait()
{
    if (!m_status) {
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_status = statusOf(status);
    }
    return *m_status;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit)
{
    constexpr std::chrono::milliseconds kPollInterval{5};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!m_status) {
        int status = 0;
        const pid_t ended = waitpid(m_pid, &status, WNOHANG);
        if (ended == m_pid) {
            m_status = statusOf(status);
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        } else {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    return m_status;
}

void ChildProcess::kill()
{
    if (!m_status) {
        ::kill(m_pid, SIGKILL);
        wait();
    }
}

Event::Event()
{
    require(pipe2(m_pipe, O_CLOEXEC) == 0, "pipe");
}

Event::~Event()
{
    close(m_pipe[0]);
    close(m_pipe[1]);
}

void Event::raise() const
{
    require(write(m_pipe[1], "!", 1) == 1, "write");
}

bool Event::wait(std::chrono::milliseconds limit) const
{
    pollfd raised{.fd = m_pipe[0], .events = POLLIN, .revents = 0};
    char byte = 0;
    return poll(&raised, 1, static_cast<int>(limit.count())) == 1 && read(m_pipe[0], &byte, 1) == 1;
}

bool breakStandardError()
{
    std::signal(SIGPIPE, SIG_DFL);
    int ends[2];
    return pipe(ends) == 0 && close(ends[0]) == 0 && dup2(ends[1], STDERR_FILENO) >= 0;
}

} // namespace torvik::test
