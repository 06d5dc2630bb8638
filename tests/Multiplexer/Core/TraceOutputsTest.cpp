// What reaches a call trace whose reader is slow, stopped or absent, or whose disk is full.

#include "support/ModuleTest.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>

namespace torvik::test {
namespace {

using namespace std::chrono_literals;

constexpr int kCalls = 200;

/// Hexadecimal in the entry record of C_Digest, which is thus longer than a pipe takes at once.
constexpr std::size_t kDataLength = 3000;

/// Far longer than the calls take even under the sanitizers, and than a stall costs.
constexpr std::chrono::seconds kPatience{20};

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
    bool take(int descriptor)
    {
        char block[4096];
        const ssize_t size = ::read(descriptor, block, sizeof block);
        m_text.append(block, static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
        return size > 0;
    }

    void readAtPace(int descriptor, Pace pace)
    {
        while (!m_hostEnded && pace == Pace::Stopped) {
            std::this_thread::sleep_for(1ms);
        }
        for (bool ended = false; !ended;) {
            ended = m_hostEnded;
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

    /// Sends the trace to the file, or else to standard error.
    static void traceTo(const std::filesystem::path& file)
    {
        const std::string output =
            file.empty() ? "Output.Type.StdErr: 1\n"
                         : "Output.Type.TextFile: 1\nOutput.Location: " + file.string() + "\n";
        writeFile(Sandbox::configRoot() / "LOG/TorvikPkcs11Multiplexer",
                  output + "Log.Level.DEBUG: 1\nLog.Level.INFO: 1\nLog.Level.ERROR: 1\n"
                           "Log.Level.CRITICAL: 1\n");
    }

    /// A host that digests in a loop with the trace on. Its result is 0 when every call succeeded
    /// and its standard error kept its flags. `stdErr` becomes its standard error unless it is -1.
    /// Without /proc, the module cannot open standard error afresh and must use the host's.
    ChildProcess digestMany(int stdErr, bool withoutProc)
    {
        return ChildProcess([this, stdErr, withoutProc] {
            unsetenv("TERM");
            std::signal(SIGPIPE, SIG_DFL);
            if (stdErr >= 0 && dup2(stdErr, STDERR_FILENO) < 0) {
                return 2;
            }
            if (withoutProc && (unshare(CLONE_NEWNS) != 0 ||
                                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0)) {
                return 4;
            }
            const int flags = fcntl(STDERR_FILENO, F_GETFL);
            const std::vector<CK_BYTE> data(kDataLength, 0xA5);
            CK_SESSION_HANDLE session = 0;
            CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
            bool answered =
                p11()->C_Initialize(nullptr) == CKR_OK &&
                p11()->C_OpenSession(1, kReadWrite, nullptr, nullptr, &session) == CKR_OK;
            for (int i = 0; i < kCalls && answered; ++i) {
                CK_BYTE digest[64];
                CK_ULONG length = sizeof digest;
                answered = p11()->C_DigestInit(session, &mechanism) == CKR_OK &&
                           p11()->C_Digest(session, const_cast<CK_BYTE*>(data.data()), data.size(),
                                           digest, &length) == CKR_OK;
            }
            answered = answered && p11()->C_Finalize(nullptr) == CKR_OK;
            return answered ? fcntl(STDERR_FILENO, F_GETFL) == flags ? 0 : 3 : 1;
        });
    }

    /// Runs the host and answers how long it took, or fails the test when it does not end well.
    std::chrono::milliseconds runHost(int stdErr = -1, bool withoutProc = false)
    {
        const auto start = std::chrono::steady_clock::now();
        ChildProcess host = digestMany(stdErr, withoutProc);
        if (stdErr >= 0) {
            close(stdErr);
        }
        EXPECT_EQ(host.wait(kPatience), 0);
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }

    /// What a regular file gets, from a host that is not the first on the machine, as the others
    /// are not.
    Received reference()
    {
        const std::filesystem::path file = Sandbox::folder() / "reference.log";
        traceTo(file);
        runHost();
        std::filesystem::remove(file);
        const auto hostTime = runHost();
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
        Reader reader(open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC), pace);
        const auto hostTime = runHost();
        return Received{reader.text(), hostTime};
    };
    const auto fromStdErr = [&](Reader::Pace pace, bool withoutProc = false) {
        traceTo("");
        const auto [readEnd, writeEnd] = makePipe();
        Reader reader(readEnd, pace);
        const auto hostTime = runHost(writeEnd, withoutProc);
        return Received{reader.text(), hostTime};
    };
    const auto comingAndGoing = [&] {
        makeUnending(fifo, Unending::Fifo);
        traceTo(fifo);
        Reader reader(fifo);
        const auto hostTime = runHost();
        return Received{reader.text(), hostTime};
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
            EXPECT_LT(received.hostTime, inFile.hostTime + 3s) << output;
            EXPECT_GT(whole, 0U) << output;
        }
    }
}

} // namespace
} // namespace torvik::test
