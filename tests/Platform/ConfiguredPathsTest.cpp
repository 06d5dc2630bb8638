// What the module opens at a path that its configuration names.

#include "Platform/ConfigFile/ConfigFile.h"
#include "Platform/NrvLog/NrvLog.h"
#include "Platform/PrivateEtc.h"
#include "Platform/SemaphoreAPI/SemaphoreAPI.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace torvik::test {
namespace {

namespace fs = std::filesystem;

/// The far end of a terminal that nobody has yet, which stays open while it lives.
class Terminal {
public:
    Terminal() : m_master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
            throw std::system_error(errno, std::generic_category(), "posix_openpt");
        }
    }
    ~Terminal() { close(m_master); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    fs::path path() const { return ptsname(m_master); }

private:
    int m_master;
};

void linkTo(const fs::path& target, const fs::path& link)
{
    fs::create_directories(link.parent_path());
    fs::remove(link);
    fs::create_symlink(target, link);
}

TEST(ConfiguredPaths, NeverGiveAHostWithoutTerminalOne)
{
    const Terminal terminal;
    const fs::path node = Sandbox::configRoot() / "Node";
    const auto openNode = [&] { ConfigNode("Node"); };
    const auto updateNode = [&] {
        writeFile(node, "Key: 1\n");
        SysConfigHandle* opened = SYS_ConfigOpenForWrite("Node");
        // The update reads the file anew through its path.
        linkTo(terminal.path(), node);
        SYS_ConfigUpdateString(opened, "Key", "2");
        SYS_ConfigClose(opened);
    };
    const auto readSemaphoreSettings = [&] {
        const PrivateEtc etc;
        if (!etc) {
            return; // The machine's own /etc stays as it is.
        }
        linkTo(terminal.path(), "/etc/Quillmere/sem.cnf");
        SYS_SemaphoreInit("torvik");
    };
    const auto log = [&] {
        const fs::path loggers = Sandbox::configRoot() / "LOG";
        writeFile(loggers / "conf", "Test: 1\n");
        writeFile(loggers / "Test", "Output.Type.TextFile: 1\nOutput.Location: " +
                                        terminal.path().string() + "\nLog.Level.ERROR: 1\n");
        INrvLogger* logger = CNrvLoggerFactory::CreateNrvLogger("LOG", "Test");
        if (logger != nullptr) {
            logger->nrv_log_msg(kLogError, "line");
        }
        CNrvLoggerFactory::DestroyNrvLogger(logger);
    };

    const struct {
        const char* opening;
        fs::path link;
        std::function<void()> open;
    } cases[] = {
        {"a node", node, openNode},
        {"a node's folder file", node / "conf", openNode},
        {"a node reopened for an update", "", updateNode},
        {"the semaphore settings", "", readSemaphoreSettings},
        {"a log file", "", log},
    };
    for (const auto& each : cases) {
        fs::remove_all(node);
        if (!each.link.empty()) {
            linkTo(terminal.path(), each.link);
        }
        ChildProcess host([&] {
            if (setsid() < 0) {
                return 2;
            }
            each.open();
            const int controlling = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
            return controlling < 0 ? 0 : 1;
        });
        EXPECT_EQ(host.wait(std::chrono::seconds(10)), 0) << each.opening;
    }
}

} // namespace
} // namespace torvik::test
