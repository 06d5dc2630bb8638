// What reaches a call trace whose reader is slow, stopped or absent, or whose disk is full.

#include "support/ModuleTest.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <termios.h>

namespace torvik::test {
namespace {

using namespace std::chrono_literals;

constexpr int kCalls = 200;

/// Hexadecimal in the entry record of C_Digest, which is thus longer than a pipe takes at once.
constexpr std::size_t kDataLength = 3000;

/// Far longer than the calls take even under the sanitizers, and than a stall costs.
constexpr std::chrono::seconds kPatience{20};

/// What a host may take beyond its reference where an output stalls once: a second wait costs a
/// second more.
constexpr auto kOneWait = 1600ms;

/// The messages of a trace without what differs from run to run, in order. The line ends that
/// follow a message, one more of which comes with each on standard error, are left out too.
std::vector<std::string> messagesOf(const std::string& text)
{
    std::vector<std::string> messages;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const bool starts = line.size() > 16 && line[6] == ':' && line[15] == ':' &&
                            line[16] == '[' &&
                            std::all_of(line.begin(), line.begin() + 6, ::isdigit);
        if (starts || messages.empty()) {
            messages.emplace_back();
        }
        messages.back().append(line).append("\n");
    }
    for (std::string& message : messages) {
        message = normalised(message.substr(0, message.find_last_not_of('\n') + 1));
    }
    return messages;
}

/// How many messages begin elsewhere than at the start of a line.
int gluedIn(const std::string& text)
{
    int glued = 0;
    for (const char* label : {"DEBUG   :[", "INFO    :[", "ERROR   :[", "CRITICAL:["}) {
        for (std::size_t at = text.find(label); at != std::string::npos;
             at = text.find(label, at + 1)) {
            const std::size_t start = at - std::min<std::size_t>(at, 7);
            glued += start != 0 && text[start - 1] != '\n' ? 1 : 0;
        }
    }
    return glued;
}

/// How many of the messages are whole ones of the reference, each counted once.
std::size_t wholeIn(const std::vector<std::string>& messages,
                    const std::vector<std::string>& reference)
{
    std::map<std::string, int> left;
    for (const std::string& message : reference) {
        ++left[message];
    }
    return static_cast<std::size_t>(std::ranges::count_if(
        messages, [&](const std::string& message) { return left[message]-- > 0; }));
}

/// A thread that reads an output in its own way until the host has ended.
class Reader {
public:
    enum class Pace {
        Slow,    ///< 4 KiB every 2 ms, much less than the host writes.
        Trickle, ///< 256 bytes every 100 ms: less than a page a second.
        Crawl,   ///< 256 bytes every 50 ms.
        Late,    ///< Nothing for 1.5 s, then all that comes.
        Stopped, ///< Nothing until the host has ended.
    };

    /// Reads the descriptor at the pace, and once the host has ended, what is left.
    Reader(int descriptor, Pace pace) : m_thread([=, this] { readAtPace(descriptor, pace); }) {}

    /// Opens the FIFO, reads what comes for a moment, and closes it once it has drained it, only
    /// to open it again; as a collector that polls does.
    explicit Reader(std::filesystem::path fifo)
        : m_thread([this, path = std::move(fifo)] { comeAndGo(path); })
    {
    }

    /// All that was read, once the host has ended.
    std::string text()
    {
        m_hostEnded = true;
        m_thread.join();
        return m_text;
    }

private:
    /// Takes one block; false when there was none.
    bool take(int descriptor, std::size_t most = 4096)
    {
        char block[4096];
        const ssize_t size = ::read(descriptor, block, std::min(most, sizeof block));
        m_text.append(block, static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
        return size > 0;
    }

    void readAtPace(int descriptor, Pace pace)
    {
        const auto start = std::chrono::steady_clock::now();
        while (!m_hostEnded &&
               (pace == Pace::Stopped ||
                (pace == Pace::Late && std::chrono::steady_clock::now() < start + 1500ms))) {
            std::this_thread::sleep_for(1ms);
        }
        for (bool ended = false; !ended;) {
            ended = m_hostEnded;
            if ((pace == Pace::Trickle || pace == Pace::Crawl) && !ended) {
                take(descriptor, 256);
                std::this_thread::sleep_for(pace == Pace::Trickle ? 100ms : 50ms);
                continue;
            }
            while (take(descriptor)) {
                std::this_thread::sleep_for(pace == Pace::Slow ? 2ms : 0ms);
            }
            std::this_thread::sleep_for(1ms);
        }
        close(descriptor);
    }

    void comeAndGo(const std::filesystem::path& fifo)
    {
        while (!m_hostEnded) {
            const int descriptor = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            const auto leaving = std::chrono::steady_clock::now() + 1ms;
            while (take(descriptor) || std::chrono::steady_clock::now() < leaving) {
                std::this_thread::sleep_for(100us);
            }
            close(descriptor);
        }
    }

    std::atomic<bool> m_hostEnded = false;
    std::string m_text;
    std::jthread m_thread;
};

struct Received {
    std::string text;
    std::chrono::milliseconds hostTime{};
};

class TraceOutputs : public ModuleTest {
protected:
    void SetUp() override
    {
        addToken();
        trace.enable();
    }

    /// Sends the trace to the file, or else to standard error; to both with `alsoStdErr`.
    static void traceTo(const std::filesystem::path& file, bool alsoStdErr = false)
    {
        std::string output = file.empty() || alsoStdErr ? "Output.Type.StdErr: 1\n" : "";
        if (!file.empty()) {
            output += "Output.Type.TextFile: 1\nOutput.Location: " + file.string() + "\n";
        }
        writeFile(Sandbox::configRoot() / "LOG/TorvikPkcs11Multiplexer",
                  output + "Log.Level.DEBUG: 1\nLog.Level.INFO: 1\nLog.Level.ERROR: 1\n"
                           "Log.Level.CRITICAL: 1\n");
    }

    /// What a host does: how many digests of how much data, and what its standard error is.
    struct Host {
        int stdErr = -1; ///< Becomes its standard error unless it is -1; closed once it runs.
        bool withoutProc = false; ///< So that standard error cannot be opened through /proc.
        int calls = kCalls;
        std::size_t dataLength = kDataLength;
        std::function<bool()> prepare = [] { return true; }; ///< Runs in the host, first.
    };

    /// A host that digests in a loop with the trace on. Its result is 0 when every call succeeded
    /// and its standard error kept its flags. It loads the module itself, which reads the
    /// settings of the trace as it loads.
    std::function<int()> digestMany(const Host& host)
    {
        return [&host, this] {
            unsetenv("TERM");
            std::signal(SIGPIPE, SIG_DFL);
            if (host.stdErr >= 0 && dup2(host.stdErr, STDERR_FILENO) < 0) {
                return 2;
            }
            if (host.withoutProc &&
                (unshare(CLONE_NEWNS) != 0 ||
                 mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0)) {
                return 4;
            }
            if (!host.prepare()) {
                return 5;
            }
            const int flags = fcntl(STDERR_FILENO, F_GETFL);
            const Module& p11 = this->p11();
            const std::vector<CK_BYTE> data(host.dataLength, 0xA5);
            CK_SESSION_HANDLE session = 0;
            CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
            bool answered = p11->C_Initialize(nullptr) == CKR_OK &&
                            p11->C_OpenSession(1, kReadWrite, nullptr, nullptr, &session) == CKR_OK;
            for (int i = 0; i < host.calls && answered; ++i) {
                CK_BYTE digest[64];
                CK_ULONG length = sizeof digest;
                answered = p11->C_DigestInit(session, &mechanism) == CKR_OK &&
                           p11->C_Digest(session, const_cast<CK_BYTE*>(data.data()), data.size(),
                                         digest, &length) == CKR_OK;
            }
            answered = answered && p11->C_Finalize(nullptr) == CKR_OK;
            return answered ? fcntl(STDERR_FILENO, F_GETFL) == flags ? 0 : 3 : 1;
        };
    }

    /// Runs the hosts together and answers how long the slowest took, or fails the test when one
    /// does not end well. `started` runs once they all have: a thread that the test starts before
    /// could hold a lock of the sanitizers' allocator as a host is forked, and leave it taken
    /// there.
    std::chrono::milliseconds runHosts(
        const std::vector<Host>& hosts, const std::function<void()>& started = [] {})
    {
        const auto start = std::chrono::steady_clock::now();
        std::list<ChildProcess> running;
        for (const Host& host : hosts) {
            running.emplace_back(digestMany(host));
        }
        for (const Host& host : hosts) {
            if (host.stdErr >= 0) {
                close(host.stdErr);
            }
        }
        started();
        for (ChildProcess& host : running) {
            EXPECT_EQ(host.wait(kPatience), 0);
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }

    std::chrono::milliseconds runHost(
        int stdErr = -1, bool withoutProc = false, const std::function<void()>& started = [] {})
    {
        return runHosts({{.stdErr = stdErr, .withoutProc = withoutProc}}, started);
    }

    /// What a regular file gets, from a host that is not the first on the machine, as the others
    /// are not.
    Received reference() { return reference(Host{}); }

    /// The same for so many of those hosts at once.
    Received reference(const Host& host, std::size_t processes = 1)
    {
        const std::filesystem::path file = Sandbox::folder() / "reference.log";
        traceTo(file);
        const std::vector<Host> hosts(processes, host);
        runHosts(hosts);
        std::filesystem::remove(file);
        const auto hostTime = runHosts(hosts);
        return {readFile(file), hostTime};
    }
};

/// A pipe whose read end does not block the reader.
std::array<int, 2> makePipe()
{
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0 || fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    return ends;
}

TEST_F(TraceOutputs, ReadersGetWholeRecordsAndStopNoHostForLong)
{
    const Received inFile = reference();
    const std::vector<std::string> expected = messagesOf(inFile.text);
    ASSERT_GT(expected.size(), static_cast<std::size_t>(4 * kCalls));
    const std::filesystem::path fifo = Sandbox::folder() / "fifo";

    const auto fromFifo = [&](Reader::Pace pace) {
        makeUnending(fifo, Unending::Fifo);
        traceTo(fifo);
        const int readEnd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        std::optional<Reader> reader;
        const auto hostTime = runHost(-1, false, [&] { reader.emplace(readEnd, pace); });
        return Received{reader->text(), hostTime};
    };
    const auto fromStdErr = [&](Reader::Pace pace, bool withoutProc = false) {
        traceTo("");
        const std::array<int, 2> ends = makePipe();
        std::optional<Reader> reader;
        const auto hostTime = runHost(ends[1], withoutProc, [&] { reader.emplace(ends[0], pace); });
        return Received{reader->text(), hostTime};
    };
    const auto comingAndGoing = [&] {
        makeUnending(fifo, Unending::Fifo);
        traceTo(fifo);
        std::optional<Reader> reader;
        const auto hostTime = runHost(-1, false, [&] { reader.emplace(fifo); });
        return Received{reader->text(), hostTime};
    };
    const auto fullDisk = [&] {
        const std::filesystem::path disk = Sandbox::folder() / "disk";
        std::filesystem::create_directory(disk);
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
            throw std::system_error(errno, std::generic_category(), "mount");
        }
        traceTo(disk / "trace.log");
        const auto hostTime = runHost();
        Received received{readFile(disk / "trace.log"), hostTime};
        umount2(disk.c_str(), MNT_DETACH);
        return received;
    };

    const struct {
        const char* output;
        std::function<Received()> receive;
        bool getsAll;
        bool mounts = false;
    } cases[] = {
        {"a slow reader of a FIFO", [&] { return fromFifo(Reader::Pace::Slow); }, true},
        {"a slow reader of standard error", [&] { return fromStdErr(Reader::Pace::Slow); }, true},
        {"a stopped reader of a FIFO", [&] { return fromFifo(Reader::Pace::Stopped); }, false},
        {"standard error into a stopped pipe", [&] { return fromStdErr(Reader::Pace::Stopped); },
         false},
        {"a slow reader of standard error, without /proc",
         [&] { return fromStdErr(Reader::Pace::Slow, true); }, true, true},
        {"standard error into a stopped pipe, without /proc",
         [&] { return fromStdErr(Reader::Pace::Stopped, true); }, false, true},
        {"a reader of a FIFO that comes and goes", comingAndGoing, false},
        {"a full disk", fullDisk, false, true},
    };
    for (const auto& [output, receive, getsAll, mounts] : cases) {
        if (mounts && !Sandbox::hasNamespaces()) {
            continue;
        }
        SCOPED_TRACE(output);
        const Received received = receive();
        const std::vector<std::string> messages = messagesOf(received.text);
        const std::size_t whole = wholeIn(messages, expected);
        EXPECT_EQ(gluedIn(received.text), 0) << output;
        if (getsAll) {
            const auto [first, _] = std::ranges::mismatch(messages, expected);
            EXPECT_EQ(messages.size(), expected.size()) << output;
            EXPECT_TRUE(first == messages.end()) << output << " first differs in\n" << *first;
        } else {
            // A stall costs about one second once, and whatever comes after it is dropped at once.
            EXPECT_LT(received.hostTime, inFile.hostTime + kOneWait) << output;
            EXPECT_GT(whole, 0U) << output;
        }
    }
}

/// A pseudo-terminal that passes bytes unchanged. The test keeps the master side.
struct Terminal {
    Terminal()
    {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
            throw std::system_error(errno, std::generic_category(), "openpty");
        }
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    }

    int master = -1;
    int slave = -1;
};

/// FIFOs whose inode numbers differ only in their lowest bit, 2k and 2k + 1, made on a file
/// system of their own, which numbers its files one after another.
std::pair<std::filesystem::path, std::filesystem::path> neighbouringFifos()
{
    const std::filesystem::path folder = Sandbox::folder() / "fifos";
    std::filesystem::create_directory(folder);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "mount");
    }
    std::map<ino_t, std::filesystem::path> made;
    for (int i = 0; i < 64; ++i) {
        const std::filesystem::path fifo = folder / std::to_string(i);
        makeUnending(fifo, Unending::Fifo);
        struct stat status {};
        stat(fifo.c_str(), &status);
        made.emplace(status.st_ino, fifo);
    }
    for (const auto& [inode, path] : made) {
        if (const auto next = made.find(inode + 1); inode % 2 == 0 && next != made.end()) {
            return {path, next->second};
        }
    }
    throw std::runtime_error("no FIFOs with neighbouring inode numbers");
}

/// Each output costs a host at most one wait of about a second, and no record runs into another,
/// whatever the lengths of the records, the pace of the reader and the number of processes.
TEST_F(TraceOutputs, AStalledOutputCostsOneWaitAndNoRecordRunsIntoAnother)
{
    constexpr int kFew = 30;
    const std::filesystem::path fifo = Sandbox::folder() / "fifo";

    struct Case {
        std::string output;
        Host host;
        std::function<std::vector<Host>(std::function<void(int, Reader::Pace)>)> start;
        bool getsAll = false;
        bool mounts = false;
        std::size_t processes = 1;
    };
    // Each case starts its readers through `read`, and answers its hosts.
    const auto intoFifo = [&](std::size_t dataLength, Reader::Pace pace, int hosts = 1) {
        return Case{.output = "",
                    .host = {.calls = kFew, .dataLength = dataLength},
                    .start =
                        [&, pace, hosts, dataLength](auto read) {
                            makeUnending(fifo, Unending::Fifo);
                            traceTo(fifo);
                            read(open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC), pace);
                            return std::vector<Host>(static_cast<std::size_t>(hosts),
                                                     Host{.calls = kFew, .dataLength = dataLength});
                        },
                    .processes = static_cast<std::size_t>(hosts)};
    };
    const auto intoTerminal = [&](Reader::Pace pace, bool withoutProc, bool controlling) {
        return Case{.output = "",
                    .host = {.calls = kFew, .dataLength = 1700},
                    .start = [&, pace, withoutProc, controlling](auto read) {
                        traceTo("");
                        const Terminal terminal;
                        read(terminal.master, pace);
                        const int slave = terminal.slave;
                        return std::vector<Host>{
                            {.stdErr = slave,
                             .withoutProc = withoutProc,
                             .calls = kFew,
                             .dataLength = 1700,
                             .prepare = [controlling] {
                                 return !controlling ||
                                        (setsid() >= 0 && ioctl(STDERR_FILENO, TIOCSCTTY, 0) == 0);
                             }}};
                    }};
    };

    std::vector<Case> cases;
    for (const std::size_t length : {1700, 2200, 3000, 4000}) {
        Case stopped = intoFifo(length, Reader::Pace::Stopped);
        stopped.output = "a stopped reader of a FIFO, " + std::to_string(length) + " bytes";
        cases.push_back(std::move(stopped));
    }
    {
        Case trickle = intoFifo(1000, Reader::Pace::Trickle);
        trickle.output = "a FIFO of two pages whose reader takes less than a page a second";
        trickle.host.calls = 2;
        const auto start = trickle.start;
        trickle.start = [&, start](auto read) {
            auto hosts = start([&](int descriptor, Reader::Pace pace) {
                fcntl(descriptor, F_SETPIPE_SZ, 2 * 4096);
                read(descriptor, pace);
            });
            hosts[0].calls = 2;
            return hosts;
        };
        trickle.getsAll = true;
        cases.push_back(std::move(trickle));
    }
    {
        Case together = intoFifo(4000, Reader::Pace::Late, 2);
        together.output = "two processes into a FIFO whose reader stops for 1.5 s";
        cases.push_back(std::move(together));
    }
    {
        // A pseudo-terminal makes room in steps of 3.5 KiB, so a slower reader than this one takes
        // nothing that the writer could see for longer than the patience.
        Case slowTerminal = intoTerminal(Reader::Pace::Crawl, false, false);
        slowTerminal.output = "a terminal whose reader takes 5 KiB a second";
        slowTerminal.host.calls = 3;
        const auto start = slowTerminal.start;
        slowTerminal.start = [start](auto read) {
            auto hosts = start(read);
            hosts[0].calls = 3;
            return hosts;
        };
        slowTerminal.getsAll = true;
        cases.push_back(std::move(slowTerminal));
    }
    Case stoppedTerminal = intoTerminal(Reader::Pace::Stopped, true, true);
    stoppedTerminal.output = "a stopped controlling terminal, without /proc";
    stoppedTerminal.mounts = true;
    cases.push_back(std::move(stoppedTerminal));
    Case otherTerminal = intoTerminal(Reader::Pace::Stopped, true, false);
    otherTerminal.output = "a stopped terminal that cannot be opened afresh";
    otherTerminal.mounts = true;
    cases.push_back(std::move(otherTerminal));
    cases.push_back(Case{.output = "a terminal's master side",
                         .host = {.calls = kFew, .dataLength = 1700},
                         .start = [&](auto read) {
                             traceTo("");
                             const Terminal terminal;
                             read(terminal.slave, Reader::Pace::Slow);
                             return std::vector<Host>{
                                 {.stdErr = terminal.master, .calls = kFew, .dataLength = 1700}};
                         }});
    cases.push_back(Case{
        .output = "a stopped FIFO and a drained one with the next inode number",
        .host = {.calls = 5},
        .start =
            [&](auto read) {
                const auto [full, drained] = neighbouringFifos();
                traceTo(full, true);
                read(open(full.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC), Reader::Pace::Stopped);
                const int drainedReader = open(drained.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                read(drainedReader, Reader::Pace::Slow);
                return std::vector<Host>{
                    {.stdErr = open(drained.c_str(), O_WRONLY | O_CLOEXEC), .calls = 5}};
            },
        .mounts = true});

    for (const Case& test : cases) {
        if (test.mounts && !Sandbox::hasNamespaces()) {
            continue;
        }
        SCOPED_TRACE(test.output);
        const Received inFile = reference(test.host, test.processes);
        std::vector<std::pair<int, Reader::Pace>> outputs;
        const std::vector<Host> hosts = test.start(
            [&](int descriptor, Reader::Pace pace) { outputs.emplace_back(descriptor, pace); });
        std::list<Reader> readers;
        const auto hostTime = runHosts(hosts, [&] {
            for (const auto& [descriptor, pace] : outputs) {
                readers.emplace_back(descriptor, pace);
            }
        });
        std::string text;
        for (Reader& reader : readers) {
            text += reader.text();
        }
        EXPECT_EQ(gluedIn(text), 0);
        if (test.getsAll) {
            const std::vector<std::string> messages = messagesOf(text);
            const std::vector<std::string> expected = messagesOf(inFile.text);
            EXPECT_EQ(messages.size(), expected.size());
            const auto [first, _] = std::ranges::mismatch(messages, expected);
            EXPECT_TRUE(first == messages.end()) << "first differs in\n" << *first;
        } else {
            EXPECT_LT(hostTime, inFile.hostTime + kOneWait);
        }
    }
}

} // namespace
} // namespace torvik::test
