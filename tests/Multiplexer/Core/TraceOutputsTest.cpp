// What reaches a call trace whose reader is slow, stopped or absent, or whose disk is full.

#include "support/ModuleTest.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

/// How a reader takes what comes: `chunk` bytes every `period`, once `after` has passed; all that
/// there is when `chunk` is 0; nothing at all until the host has ended when it `stops`.
struct Pace {
    std::size_t chunk = 0;
    std::chrono::milliseconds period{};
    std::chrono::milliseconds after{};
    bool stops = false;
    /// `after` counts from when the pipe is first full, not from the start.
    bool afterFull = false;
    /// Takes all that there is once `after` has passed, before it reads at its pace.
    bool drainsFirst = false;
    /// A second stop, of `pauseFor`, that begins `pauseAt` after the start.
    std::chrono::milliseconds pauseAt{};
    std::chrono::milliseconds pauseFor{};
};

constexpr Pace kSlow{.chunk = 4096, .period = 2ms};           ///< Much less than the host writes.
constexpr Pace kOneKiBASecond{.chunk = 256, .period = 250ms}; ///< Twice what counts as reading.
constexpr Pace kFiveKiBASecond{.chunk = 256, .period = 50ms};
constexpr Pace kDrip{.chunk = 64, .period = 1500ms}; ///< Takes data, but far too little.
constexpr Pace kByteByByte{.chunk = 1, .period = 500ms};
constexpr Pace kLate{.after = 1500ms}; ///< Nothing for 1.5 s, then all.
constexpr Pace kStopped{.stops = true};
constexpr Pace kFortyBytesEvery100ms{.chunk = 40, .period = 100ms}; ///< 400 bytes a second.
/// Nothing until 1.5 s after the pipe is full, by when its writer has stalled; then all that is
/// there, and from then on 4 KiB a second, which keeps pace but is slower than the writer.
constexpr Pace kBackAfterAStall{
    .chunk = 1024, .period = 250ms, .after = 1500ms, .afterFull = true, .drainsFirst = true};
constexpr Pace kTwoKiBASecond{.chunk = 256, .period = 125ms};
constexpr Pace kThreeHundredBytesASecond{.chunk = 30, .period = 100ms};
constexpr Pace kFast{.chunk = 65536, .period = 1ms}; ///< One read of 64 KiB every ms.
constexpr Pace kStopsAfter2s{.pauseAt = 2000ms, .pauseFor = std::chrono::hours(1)};
/// Late by 0.9 s at first, and 10 s later late again by 0.3 s.
constexpr Pace kLateTwice{.after = 900ms, .pauseAt = 10000ms, .pauseFor = 300ms};

/// A thread that reads an output at its pace until the host has ended, and then what is left.
class Reader {
public:
    /// Reads the descriptor, and closes it at the end. The first `skip` bytes are not the trace's.
    Reader(int descriptor, Pace pace, std::size_t skip = 0)
        : m_skip(skip), m_thread([=, this] { readAtPace(descriptor, pace); })
    {
    }

    /// Opens the FIFO, reads what comes for a moment, and closes it once it has drained it, only
    /// to open it again; as a collector that polls does.
    explicit Reader(std::filesystem::path fifo)
        : m_thread([this, path = std::move(fifo)] { comeAndGo(path); })
    {
    }

    /// All of the trace that was read, once the host has ended.
    std::string text()
    {
        m_hostEnded = true;
        m_thread.join();
        return m_text.substr(std::min(m_skip, m_text.size()));
    }

private:
    /// Takes one block; false when there was none.
    bool take(int descriptor, std::size_t most = 4096)
    {
        const ssize_t size = ::read(descriptor, m_block.data(), std::min(most, m_block.size()));
        m_text.append(m_block.data(), static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
        return size > 0;
    }

    void readAtPace(int descriptor, Pace pace)
    {
        while (pace.afterFull && !m_hostEnded && !isFull(descriptor)) {
            std::this_thread::sleep_for(1ms);
        }
        const auto start = std::chrono::steady_clock::now();
        while (!m_hostEnded &&
               (pace.stops || std::chrono::steady_clock::now() < start + pace.after)) {
            std::this_thread::sleep_for(1ms);
        }
        while (pace.drainsFirst && take(descriptor)) {
        }
        for (bool ended = false; !ended;) {
            ended = m_hostEnded;
            const auto now = std::chrono::steady_clock::now();
            if (!ended && now >= start + pace.pauseAt &&
                now < start + pace.pauseAt + pace.pauseFor) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (pace.chunk > 0 && !ended) {
                take(descriptor, pace.chunk);
                std::this_thread::sleep_for(pace.period);
                continue;
            }
            while (take(descriptor)) {
            }
            std::this_thread::sleep_for(1ms);
        }
        close(descriptor);
    }

    /// Whether the pipe has no page left free.
    static bool isFull(int descriptor)
    {
        int queued = 0;
        const int size = fcntl(descriptor, F_GETPIPE_SZ);
        return ioctl(descriptor, FIONREAD, &queued) == 0 && size > 0 && queued > size - 4096;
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
    std::array<char, 65536> m_block{};
    std::string m_text;
    std::size_t m_skip = 0;
    std::jthread m_thread;
};

/// Fills a terminal with bytes that are not the trace's, so that a host must wait for the reader at
/// once. Answers how many, for the reader to skip.
std::size_t fill(int descriptor)
{
    const int flags = fcntl(descriptor, F_GETFL);
    fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(256, 'F');
    std::size_t filled = 0;
    for (ssize_t put = 0; (put = write(descriptor, filler.data(), filler.size())) > 0;) {
        filled += static_cast<std::size_t>(put);
    }
    fcntl(descriptor, F_SETFL, flags);
    return filled;
}

/// How long a process has spent asleep: its time less the time that it ran and the time that it
/// waited for a processor, so that a busy machine does not count. Opened early, it goes on
/// counting where /proc is gone.
class SleepClock {
public:
    SleepClock() : m_stats(open("/proc/self/schedstat", O_RDONLY | O_CLOEXEC)), m_start(now()) {}
    ~SleepClock() { close(m_stats); }
    SleepClock(const SleepClock&) = delete;
    SleepClock& operator=(const SleepClock&) = delete;

    std::chrono::nanoseconds asleep() const { return now() - m_start; }

private:
    std::chrono::nanoseconds now() const
    {
        char text[128] = "";
        const ssize_t size = pread(m_stats, text, sizeof text - 1, 0);
        long long running = 0;
        long long waiting = 0;
        if (size <= 0 || std::sscanf(text, "%lld %lld", &running, &waiting) != 2) {
            throw std::runtime_error("no /proc/self/schedstat");
        }
        return std::chrono::steady_clock::now().time_since_epoch() -
               std::chrono::nanoseconds(running + waiting);
    }

    int m_stats;
    std::chrono::nanoseconds m_start;
};

/// The processor time that the process has taken, in the system and out of it.
std::chrono::nanoseconds processorTime()
{
    timespec time{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

/// What each forked host writes for its parent to read.
class SharedTimes {
public:
    explicit SharedTimes(std::size_t count)
        : m_count(count),
          m_times(static_cast<std::int64_t*>(
              mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)))
    {
        if (m_times == MAP_FAILED) {
            throw std::system_error(errno, std::generic_category(), "mmap");
        }
    }
    ~SharedTimes() { munmap(m_times, bytes()); }
    SharedTimes(const SharedTimes&) = delete;
    SharedTimes& operator=(const SharedTimes&) = delete;

    void set(std::size_t index, std::chrono::nanoseconds time) { m_times[index] = time.count(); }

    std::chrono::milliseconds longest() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::nanoseconds(*std::max_element(m_times, m_times + m_count)));
    }

private:
    std::size_t bytes() const { return m_count * sizeof(std::int64_t); }

    std::size_t m_count;
    std::int64_t* m_times;
};

struct Received {
    std::string text;
    std::chrono::milliseconds hostAsleep{}; ///< The longest of its hosts.
};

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

class TraceOutputs : public ModuleTest {
protected:
    void SetUp() override
    {
        m_tokenPath = addToken().path();
        trace.enable();
    }

    /// Why a host of that user could not load the module, its token and its settings; nothing
    /// where it can.
    std::optional<std::string> whyUserCannotHost(uid_t user) const
    {
        for (const std::filesystem::path& path :
             {Module::builtPath(), m_tokenPath, Sandbox::configRoot()}) {
            ChildProcess probe([&] {
                return setgid(user) == 0 && setuid(user) == 0 && access(path.c_str(), R_OK) == 0
                           ? 0
                           : 1;
            });
            if (probe.wait() != 0) {
                return "user " + std::to_string(user) + " cannot read " + path.string() +
                       ", as where the checkout or the temporary folder is private to root";
            }
        }
        return std::nullopt;
    }

    std::filesystem::path m_tokenPath;

    static constexpr const char* kEveryLevel =
        "Log.Level.DEBUG: 1\nLog.Level.INFO: 1\nLog.Level.ERROR: 1\nLog.Level.CRITICAL: 1\n";
    static constexpr const char* kInfoAlone = "Log.Level.INFO: 1\n";

    /// Sends the trace to the file, or else to standard error; to both with `alsoStdErr`.
    static void traceTo(const std::filesystem::path& file, bool alsoStdErr = false,
                        const char* levels = kEveryLevel)
    {
        std::string output = file.empty() || alsoStdErr ? "Output.Type.StdErr: 1\n" : "";
        if (!file.empty()) {
            output += "Output.Type.TextFile: 1\nOutput.Location: " + file.string() + "\n";
        }
        writeFile(Sandbox::configRoot() / "LOG/TorvikPkcs11Multiplexer", output + levels);
    }

    /// What a host does: how many digests of how much data, how long it pauses between them, and
    /// what its standard error is.
    struct Host {
        int stdErr = -1; ///< Becomes its standard error unless it is -1; closed once it runs.
        bool withoutProc = false; ///< So that standard error cannot be opened through /proc.
        int calls = kCalls;
        std::size_t dataLength = kDataLength;
        std::chrono::milliseconds pause{};
        /// Notes the processor time that its calls took, not how long it slept, so that neither a
        /// busy machine nor a reader that is late counts.
        bool timesCalls = false;
        std::function<bool()> prepare = [] { return true; }; ///< Runs in the host, first.
        const char* levels = kEveryLevel;
    };

    /// A host that digests in a loop with the trace on, and notes how long it slept. Its result is
    /// 0 when every call succeeded and its standard error kept its flags. It loads the module
    /// itself, which reads the settings of the trace as it loads.
    std::function<int()> digestMany(const Host& host, SharedTimes& asleep, std::size_t index)
    {
        return [&host, &asleep, index, this] {
            const SleepClock clock;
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
            const auto began = processorTime();
            for (int i = 0; i < host.calls && answered; ++i) {
                std::this_thread::sleep_for(host.pause);
                CK_BYTE digest[64];
                CK_ULONG length = sizeof digest;
                answered = p11->C_DigestInit(session, &mechanism) == CKR_OK &&
                           p11->C_Digest(session, const_cast<CK_BYTE*>(data.data()), data.size(),
                                         digest, &length) == CKR_OK;
            }
            const auto callsTook = processorTime() - began;
            answered = answered && p11->C_Finalize(nullptr) == CKR_OK;
            asleep.set(index, host.timesCalls ? callsTook : clock.asleep());
            return answered ? fcntl(STDERR_FILENO, F_GETFL) == flags ? 0 : 3 : 1;
        };
    }

    /// Runs the hosts together and answers how long the sleepiest slept, or fails the test when
    /// one does not end well. `started` runs once they all have: a thread that the test starts
    /// before could hold a lock of the sanitizers' allocator as a host is forked, and leave it
    /// taken there.
    std::chrono::milliseconds runHosts(
        const std::vector<Host>& hosts, const std::function<void()>& started = [] {})
    {
        SharedTimes asleep(hosts.size());
        std::list<ChildProcess> running;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            running.emplace_back(digestMany(hosts[i], asleep, i));
        }
        for (const Host& host : hosts) {
            if (host.stdErr >= 0) {
                close(host.stdErr);
            }
        }
        started();
        std::chrono::milliseconds paused{};
        for (const Host& host : hosts) {
            paused = std::max(paused, host.calls * host.pause);
        }
        for (ChildProcess& host : running) {
            EXPECT_EQ(host.wait(kPatience + paused), 0);
        }
        return asleep.longest();
    }

    /// What a regular file gets, from a host that is not the first on the machine, as the others
    /// are not.
    Received reference() { return reference(Host{}); }

    /// The same for so many of those hosts at once.
    Received reference(const Host& host, std::size_t processes = 1)
    {
        // On a tmpfs, so that the disk's waits do not count as the host's sleep.
        const std::filesystem::path file = "/dev/shm/torvik-reference.log";
        Sandbox::claimSharedFile(file);
        traceTo(file, false, host.levels);
        Host first = host;
        first.calls = 1;
        first.pause = {};
        runHosts(std::vector<Host>(processes, first));
        std::filesystem::remove(file);
        const std::vector<Host> hosts(processes, host);
        const auto hostAsleep = runHosts(hosts);
        return {readFile(file), hostAsleep};
    }

    /// A pipe whose read end does not block the reader.
    static std::array<int, 2> makePipe()
    {
        std::array<int, 2> ends{};
        if (pipe2(ends.data(), O_CLOEXEC) != 0 || fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        return ends;
    }

    /// What an output is to get: every record; most of them, from a host that waited for it only
    /// once; some whole records but not all; or nothing at all, from a host that never waited for
    /// it.
    /// SomeWhole is Some where no record may be cut either.
    /// AllInAnyOrder is All where several processes write; AllButOneRun, all but one run of
    /// records one after another, from a writer that stalled once and then waited again.
    enum class Gets { All, AllInAnyOrder, AllButOneRun, Most, Some, SomeWhole, Nothing };

    struct Output {
        int descriptor;
        Pace pace;
        Gets gets;
        std::size_t skip = 0; ///< Bytes that were there before the trace.
    };

    /// A case starts its outputs through `read` and answers its hosts.
    using Start = std::function<std::vector<Host>(const std::function<void(Output)>& read)>;

    struct Case {
        std::string output;
        Start start;
        Host reference{};
        std::size_t processes = 1;
        bool mounts = false;
    };

    /// A FIFO for the file, of `pipeSize` bytes or as the system makes it.
    static Start intoFifo(const Host& host, Pace pace, Gets gets, std::size_t processes = 1,
                          int pipeSize = 0)
    {
        return [=](const auto& read) {
            const std::filesystem::path fifo = Sandbox::folder() / "fifo";
            makeUnending(fifo, Unending::Fifo);
            traceTo(fifo, false, host.levels);
            const int readEnd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (pipeSize > 0) {
                fcntl(readEnd, F_SETPIPE_SZ, pipeSize);
            }
            read({readEnd, pace, gets});
            return std::vector<Host>(processes, host);
        };
    }

    /// Standard error a pipe made by pipe(), with the flags, and holding pieces spliced in.
    static Start intoStdErrPipe(const Host& host, Pace pace, Gets gets, int pipeSize, int flags = 0,
                                int splicedPieces = 0)
    {
        return [=](const auto& read) {
            traceTo("", false, host.levels);
            std::array<int, 2> ends = makePipe();
            if (flags != 0) {
                close(ends[0]);
                close(ends[1]);
                if (pipe2(ends.data(), O_CLOEXEC | flags) != 0 ||
                    fcntl(ends[0], F_SETFL, O_NONBLOCK | flags) != 0) {
                    throw std::system_error(errno, std::generic_category(), "pipe2");
                }
            }
            fcntl(ends[1], F_SETPIPE_SZ, pipeSize);
            std::size_t skip = 0;
            for (int i = 0; i < splicedPieces; ++i) {
                const std::array<int, 2> piece = makePipe();
                const std::string text = "piece " + std::to_string(i) + "\n";
                if (write(piece[1], text.data(), text.size()) !=
                        static_cast<ssize_t>(text.size()) ||
                    splice(piece[0], nullptr, ends[1], nullptr, text.size(), SPLICE_F_NONBLOCK) !=
                        static_cast<ssize_t>(text.size())) {
                    throw std::system_error(errno, std::generic_category(), "splice");
                }
                skip += text.size();
                close(piece[0]);
                close(piece[1]);
            }
            read({ends[0], pace, gets, skip});
            Host writer = host;
            writer.stdErr = ends[1];
            return std::vector<Host>{writer};
        };
    }

    /// Standard error a terminal, the host's controlling one when `controlling`.
    static Start intoTerminal(const Host& host, Pace pace, Gets gets, bool controlling,
                              bool full = false)
    {
        return [=](const auto& read) {
            traceTo("");
            const Terminal terminal;
            read({terminal.master, pace, gets, full ? fill(terminal.slave) : 0});
            Host writer = host;
            writer.stdErr = terminal.slave;
            writer.prepare = [controlling] {
                return !controlling || (setsid() >= 0 && ioctl(STDERR_FILENO, TIOCSCTTY, 0) == 0);
            };
            return std::vector<Host>{writer};
        };
    }

    /// Runs each case, and checks what each of its outputs got against what the same hosts write
    /// into a regular file. A host whose output stalls may sleep one wait of about a second longer
    /// than its reference; a second wait would cost a second more.
    void check(const std::vector<Case>& cases)
    {
        for (const Case& test : cases) {
            if (test.mounts && !Sandbox::hasNamespaces()) {
                continue;
            }
            SCOPED_TRACE(test.output);
            const Received inFile = reference(test.reference, test.processes);
            const std::vector<std::string> expected = messagesOf(inFile.text);
            std::vector<Output> outputs;
            const std::vector<Host> hosts =
                test.start([&](Output output) { outputs.push_back(output); });
            std::list<Reader> readers;
            const auto hostAsleep = runHosts(hosts, [&] {
                for (const Output& output : outputs) {
                    readers.emplace_back(output.descriptor, output.pace, output.skip);
                }
            });
            // A reader that gets every record may hold its host as long as it likes.
            if (std::ranges::any_of(outputs, [](const Output& o) {
                    return o.gets != Gets::All && o.gets != Gets::AllInAnyOrder &&
                           o.gets != Gets::AllButOneRun;
                })) {
                EXPECT_LT(hostAsleep, inFile.hostAsleep + kOneWait);
            }
            auto reader = readers.begin();
            for (const Output& output : outputs) {
                const std::string text = (reader++)->text();
                const std::vector<std::string> messages = messagesOf(text);
                EXPECT_EQ(gluedIn(text), 0);
                switch (output.gets) {
                case Gets::All: {
                    EXPECT_EQ(messages.size(), expected.size());
                    const auto [first, _] = std::ranges::mismatch(messages, expected);
                    EXPECT_TRUE(first == messages.end()) << "first differs in\n" << *first;
                    break;
                }
                case Gets::AllInAnyOrder:
                    EXPECT_EQ(messages.size(), expected.size());
                    EXPECT_EQ(wholeIn(messages, expected), expected.size());
                    break;
                case Gets::AllButOneRun: {
                    ASSERT_LT(messages.size(), expected.size());
                    const auto [before, _] = std::ranges::mismatch(messages, expected);
                    const auto after = static_cast<std::ptrdiff_t>(messages.size()) -
                                       std::distance(messages.begin(), before);
                    EXPECT_TRUE(std::equal(before, messages.end(), expected.end() - after))
                        << "more than one run of records was lost";
                    break;
                }
                case Gets::Most:
                    EXPECT_GT(2 * wholeIn(messages, expected), expected.size());
                    EXPECT_LT(wholeIn(messages, expected), expected.size());
                    break;
                case Gets::SomeWhole:
                    EXPECT_EQ(wholeIn(messages, expected), messages.size()) << "a record was cut";
                    [[fallthrough]];
                case Gets::Some:
                    EXPECT_GT(wholeIn(messages, expected), 0U);
                    EXPECT_LT(wholeIn(messages, expected), expected.size());
                    break;
                case Gets::Nothing:
                    EXPECT_EQ(text, "");
                    break;
                }
            }
        }
    }
};

TEST_F(TraceOutputs, ReadersGetWholeRecordsAndStopNoHostForLong)
{
    const Received inFile = reference();
    const std::vector<std::string> expected = messagesOf(inFile.text);
    ASSERT_GT(expected.size(), static_cast<std::size_t>(4 * kCalls));
    const std::filesystem::path fifo = Sandbox::folder() / "fifo";

    const auto fromFifo = [&](Pace pace) {
        makeUnending(fifo, Unending::Fifo);
        traceTo(fifo);
        const int readEnd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        std::optional<Reader> reader;
        const auto hostAsleep = runHosts({Host{}}, [&] { reader.emplace(readEnd, pace); });
        return Received{reader->text(), hostAsleep};
    };
    const auto fromStdErr = [&](Pace pace, bool withoutProc = false) {
        traceTo("");
        const std::array<int, 2> ends = makePipe();
        std::optional<Reader> reader;
        const auto hostAsleep = runHosts({{.stdErr = ends[1], .withoutProc = withoutProc}},
                                         [&] { reader.emplace(ends[0], pace); });
        return Received{reader->text(), hostAsleep};
    };
    const auto comingAndGoing = [&] {
        makeUnending(fifo, Unending::Fifo);
        traceTo(fifo);
        std::optional<Reader> reader;
        const auto hostAsleep = runHosts({Host{}}, [&] { reader.emplace(fifo); });
        return Received{reader->text(), hostAsleep};
    };
    const auto fullDisk = [&] {
        const std::filesystem::path disk = Sandbox::folder() / "disk";
        std::filesystem::create_directory(disk);
        if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
            throw std::system_error(errno, std::generic_category(), "mount");
        }
        traceTo(disk / "trace.log");
        const auto hostAsleep = runHosts({Host{}});
        Received received{readFile(disk / "trace.log"), hostAsleep};
        umount2(disk.c_str(), MNT_DETACH);
        return received;
    };

    const struct {
        const char* output;
        std::function<Received()> receive;
        bool getsAll;
        bool mounts = false;
    } cases[] = {
        {"a slow reader of a FIFO", [&] { return fromFifo(kSlow); }, true},
        {"a slow reader of standard error", [&] { return fromStdErr(kSlow); }, true},
        {"a stopped reader of a FIFO", [&] { return fromFifo(kStopped); }, false},
        {"standard error into a stopped pipe", [&] { return fromStdErr(kStopped); }, false},
        {"a slow reader of standard error, without /proc", [&] { return fromStdErr(kSlow, true); },
         true, true},
        {"standard error into a stopped pipe, without /proc",
         [&] { return fromStdErr(kStopped, true); }, false, true},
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
            EXPECT_LT(received.hostAsleep, inFile.hostAsleep + kOneWait) << output;
            EXPECT_GT(whole, 0U) << output;
        }
    }
}

/// FIFOs whose inode numbers differ only in their lowest bit, 2k and 2k + 1, made in the folder
/// "fifos", which has a file system of its own, which numbers its files one after another.
std::pair<std::filesystem::path, std::filesystem::path> neighbouringFifos()
{
    const std::filesystem::path folder = Sandbox::folder() / "fifos";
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

/// A file system of its own on the folder, taken away with it; where there are no namespaces,
/// nothing is mounted, and no case that needs it runs.
class OwnFileSystem {
public:
    explicit OwnFileSystem(std::filesystem::path folder) : m_folder(std::move(folder))
    {
        std::filesystem::create_directory(m_folder);
        m_mounted =
            Sandbox::hasNamespaces() && mount("tmpfs", m_folder.c_str(), "tmpfs", 0, nullptr) == 0;
    }
    ~OwnFileSystem()
    {
        if (m_mounted) {
            umount2(m_folder.c_str(), MNT_DETACH);
        }
    }
    OwnFileSystem(const OwnFileSystem&) = delete;
    OwnFileSystem& operator=(const OwnFileSystem&) = delete;

private:
    std::filesystem::path m_folder;
    bool m_mounted = false;
};

/// Makes standard error a description of the same file opened by that path, as a shell does with
/// `2>/dev/stdout` or a process substitution.
bool reopenStdErrAs(const char* path)
{
    const int reopened = open(path, O_WRONLY | O_CLOEXEC);
    const bool moved = reopened >= 0 && dup2(reopened, STDERR_FILENO) == STDERR_FILENO;
    close(reopened);
    return moved;
}

/// Each output costs a host at most one wait of about a second, and no record runs into another,
/// whatever the lengths of the records and the number of processes.
TEST_F(TraceOutputs, AStalledOutputCostsOneWaitAndNoRecordRunsIntoAnother)
{
    constexpr int kFew = 30;
    const Host few{.calls = kFew, .dataLength = 1700};
    const OwnFileSystem ownFolder(Sandbox::folder() / "fifos");
    Host withoutProc = few;
    withoutProc.withoutProc = true;
    std::vector<Case> cases = {
        {"two processes into a FIFO whose reader stops for 1.5 s",
         intoFifo(Host{.calls = kFew, .dataLength = 4000}, kLate, Gets::Some, 2),
         Host{.calls = kFew, .dataLength = 4000}, 2},
        {"a stopped controlling terminal, without /proc",
         intoTerminal(withoutProc, kStopped, Gets::Some, true), withoutProc, 1, true},
        {"a stopped terminal that cannot be opened afresh",
         intoTerminal(withoutProc, kStopped, Gets::Nothing, false), withoutProc, 1, true},
        {"a stopped terminal's master side",
         [&](const auto& read) {
             traceTo("");
             const Terminal terminal;
             read({terminal.slave, kStopped, Gets::Nothing});
             Host host = few;
             host.stdErr = terminal.master;
             return std::vector<Host>{host};
         },
         few},
        {"a stopped FIFO and a drained one with the next inode number",
         [&](const auto& read) {
             const auto [full, drained] = neighbouringFifos();
             traceTo(full, true);
             read({open(full.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC), kStopped, Gets::Some});
             read({open(drained.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), kSlow, Gets::All});
             Host host{.calls = 5};
             host.stdErr = open(drained.c_str(), O_WRONLY | O_CLOEXEC);
             return std::vector<Host>{host};
         },
         Host{.calls = 5}, 1, true},
    };
    for (const std::size_t length : {1700, 2200, 3000, 4000}) {
        const Host host{.calls = kFew, .dataLength = length};
        cases.push_back({"a stopped reader of a FIFO, " + std::to_string(length) + " bytes",
                         intoFifo(host, kStopped, Gets::Some), host});
    }
    check(cases);
}

/// A pipe's reader that takes 1 KiB a second gets every record, and one that takes data, but less
/// than 512 bytes a second, costs the host one wait, however often the host comes back.
TEST_F(TraceOutputs, AReaderOf1KiBASecondGetsEveryRecordAndASlowerOneCostsOneWait)
{
    const Host few{.calls = 30, .dataLength = 1700};
    /// So little to write, about 16 KiB, that a reader of 1 KiB a second takes it in seconds.
    const Host little{.calls = 1, .dataLength = 16};
    const Host nowAndThen{.calls = 8, .dataLength = 16, .pause = 250ms};
    check({
        {"a FIFO of two pages whose reader takes 1 KiB a second",
         intoFifo(little, kOneKiBASecond, Gets::All, 1, 2 * 4096), little},
        // A terminal makes room in steps of up to 4 KiB, which a slower reader may not make
        // within the second.
        {"a terminal whose reader takes 5 KiB a second",
         intoTerminal(little, kFiveKiBASecond, Gets::All, false, true), little},
        {"standard error a pipe of 4 KiB whose reader takes 64 bytes every 1.5 s",
         intoStdErrPipe(nowAndThen, kDrip, Gets::Some, 4096), nowAndThen},
        {"a FIFO of 4 KiB whose reader takes a byte every half second",
         intoFifo(few, kByteByByte, Gets::Some, 1, 4096), few},
    });
}

/// Standard error opened by a name, whose lines are spliced in and each fill a page of the pipe,
/// still gets every record to a reader of 1 KiB a second.
TEST_F(TraceOutputs, StandardErrorOpenedByANameGetsEveryRecordToAReaderOf1KiBASecond)
{
    const Host little{.calls = 1, .dataLength = 16};
    check({{"standard error a named FIFO of two pages whose reader takes 1 KiB a second",
            [&](const auto& read) {
                traceTo("");
                const std::filesystem::path fifo = Sandbox::folder() / "stderr-fifo";
                makeUnending(fifo, Unending::Fifo);
                const int readEnd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                fcntl(readEnd, F_SETPIPE_SZ, 2 * 4096);
                read({readEnd, kOneKiBASecond, Gets::All});
                Host host = little;
                host.stdErr = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                return std::vector<Host>{host};
            },
            little}});
}

/// However the host came by its standard error, a reader that keeps reading gets every record, and
/// one that stops costs the host one wait.
TEST_F(TraceOutputs, StandardErrorGetsEveryRecordHoweverItWasHandedOver)
{
    const Host few{.calls = 30, .dataLength = 1700};
    const std::filesystem::path fifo = Sandbox::folder() / "stderr-fifo";
    enum class Kind { Pipe, NamedFifo, Socket };
    const struct {
        const char* handover;
        Kind kind;
        const char* reopenedAs = nullptr;
    } handovers[] = {
        {"a pipe", Kind::Pipe},
        {"a named FIFO", Kind::NamedFifo},
        {"a pipe opened again through /proc/self/fd", Kind::Pipe, "/proc/self/fd/2"},
        {"a pipe opened again as /dev/stdout", Kind::Pipe, "/dev/stdout"},
        {"a pipe opened again as /dev/fd/63, as a process substitution hands it over", Kind::Pipe,
         "/dev/fd/63"},
        {"a stream socket, as a service manager hands one over", Kind::Socket},
    };
    std::vector<Case> cases;
    for (const auto& handover : handovers) {
        for (const auto& [paced, getting] : {std::pair{kSlow, Gets::All}, {kStopped, Gets::Some}}) {
            // Named, for the lambda: a structured binding cannot be captured by every compiler.
            const Kind kind = handover.kind;
            const char* reopenedAs = handover.reopenedAs;
            const Pace pace = paced;
            const Gets gets = getting;
            const Start start = [&, kind, reopenedAs, pace, gets](const auto& read) {
                traceTo("");
                Host host = few;
                std::array<int, 2> ends{};
                if (kind == Kind::NamedFifo) {
                    makeUnending(fifo, Unending::Fifo);
                    ends[0] = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    ends[1] = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                } else if (kind == Kind::Socket) {
                    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data());
                    fcntl(ends[0], F_SETFL, O_NONBLOCK);
                } else {
                    ends = makePipe();
                }
                read({ends[0], pace, gets});
                host.stdErr = ends[1];
                if (reopenedAs != nullptr) {
                    // The shell's own descriptors for /dev/stdout and /dev/fd/63.
                    host.prepare = [reopenedAs] {
                        return dup2(STDERR_FILENO, STDOUT_FILENO) == STDOUT_FILENO &&
                               dup2(STDERR_FILENO, 63) == 63 && reopenStdErrAs(reopenedAs) &&
                               close(63) == 0;
                    };
                }
                return std::vector<Host>{host};
            };
            cases.push_back({std::string(handover.handover) + (pace.stops ? ", stopped" : ", read"),
                             start, few});
        }
    }
    Host withoutProc = few;
    withoutProc.withoutProc = true;
    cases.push_back(
        {"a stopped named FIFO, without /proc",
         [&](const auto& read) {
             traceTo("");
             makeUnending(fifo, Unending::Fifo);
             read({open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), kStopped, Gets::Some});
             Host host = withoutProc;
             host.stdErr = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
             return std::vector<Host>{host};
         },
         withoutProc, 1, true});
    check(cases);
}

/// Makes the host the only one of a background group on its controlling terminal, which stops the
/// background's writes with SIGTTOU (TOSTOP). The session's leader stays in the foreground, and
/// ends as the host does; a host that stops is killed, and counts as failed.
bool intoTheBackground()
{
    termios modes{};
    if (setsid() < 0 || ioctl(STDERR_FILENO, TIOCSCTTY, 0) != 0 ||
        tcgetattr(STDERR_FILENO, &modes) != 0) {
        return false;
    }
    modes.c_lflag |= TOSTOP;
    if (tcsetattr(STDERR_FILENO, TCSANOW, &modes) != 0) {
        return false;
    }
    const pid_t host = fork();
    if (host == 0) {
        return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && setpgid(0, 0) == 0;
    }
    int status = 0;
    while (host > 0 && waitpid(host, &status, WUNTRACED) == host) {
        if (WIFSTOPPED(status)) {
            ::kill(host, SIGKILL);
            _exit(6);
        }
        if (WIFEXITED(status)) {
            _exit(WEXITSTATUS(status));
        }
        if (WIFSIGNALED(status)) {
            _exit(7);
        }
    }
    _exit(8);
}

constexpr uid_t kNobody = 65534;

/// One wait per stall, whatever the lengths of the lines, the levels on and what the pipe holds.
TEST_F(TraceOutputs, AStallCostsOneWaitWhateverTheLinesAndThePipe)
{
    // The entry record of C_Digest is longer than PIPE_BUF, the exit record short.
    Host longAndShort{.calls = 30, .dataLength = 2200};
    longAndShort.levels = kInfoAlone;
    const Host getInfo{.calls = 10, .dataLength = 16};
    check({
        {"records over PIPE_BUF between short ones at INFO alone, a stopped FIFO",
         intoFifo(longAndShort, kStopped, Gets::Some), longAndShort},
        {"records over PIPE_BUF between short ones at INFO alone, standard error a stopped pipe",
         intoStdErrPipe(longAndShort, kStopped, Gets::Some, 65536), longAndShort},
        {"standard error a stopped pipe in packet mode",
         intoStdErrPipe(getInfo, kStopped, Gets::Some, 65536, O_DIRECT), getInfo},
        {"standard error a stopped pipe that holds 15 pieces spliced in",
         intoStdErrPipe(getInfo, kStopped, Gets::Some, 65536, 0, 15), getInfo},
    });
}

/// A reader that stays slow costs one wait however often it drains the pipe.
TEST_F(TraceOutputs, AReaderThatStaysSlowCostsOneWaitThoughItDrainsThePipe)
{
    const Host trickled{.calls = 240, .dataLength = 16, .pause = 60ms};
    check({{"standard error a pipe of one page whose reader takes 40 bytes every 100 ms, for 15 s",
            intoStdErrPipe(trickled, kFortyBytesEvery100ms, Gets::Some, 4096), trickled}});
} // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks): the one case's std::function is freed

/// A reader is judged over seconds of real time: nothing of an earlier wait counts against it.
TEST_F(TraceOutputs, AReaderIsJudgedOverSecondsOfRealTime)
{
    const Host steady{.calls = 110, .dataLength = 16, .pause = 100ms};
    check(
        {{"standard error a pipe of one page whose reader is late by 0.9 s, and 10 s later by 0.3 s",
          intoStdErrPipe(steady, kLateTwice, Gets::All, 4096), steady}});
} // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks): the one case's std::function is freed

/// After a stall a reader that reads again at full speed is waited for again. The reader comes
/// back only once the writer has stalled, however fast the host fills the pipe, and early enough
/// that a writer that never waited for it again would lose most of the records.
TEST_F(TraceOutputs, AReaderThatComesBackAfterAStallGetsAllThatFollowsTheStall)
{
    Host comingBack{.calls = 50, .dataLength = 16, .pause = 100ms};
    comingBack.levels = kInfoAlone;
    check({{"a FIFO of 16 KiB whose reader stops until after the stall, drains it and reads on at "
            "4 KiB a second",
            intoFifo(comingBack, kBackAfterAStall, Gets::AllButOneRun, 1, 16384), comingBack}});
} // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks): the one case's std::function is freed

/// The trace does not stop a host in the background of its terminal.
TEST_F(TraceOutputs, AHostInTheBackgroundOfItsTerminalIsNotStopped)
{
    const Host few{.calls = 30, .dataLength = 1700};
    Host inTheBackground = few;
    inTheBackground.prepare = intoTheBackground;
    std::vector<Case> cases;
    for (const char* location : {"", "/dev/tty"}) {
        cases.push_back(
            {std::string(*location == '\0' ? "standard error" : "the trace file /dev/tty") +
                 ", the terminal of a host in the background, with TOSTOP",
             [&, location](const auto& read) {
                 const Terminal terminal;
                 traceTo(location);
                 read({terminal.master, kSlow, Gets::All});
                 Host host = inTheBackground;
                 host.stdErr = terminal.slave;
                 return std::vector<Host>{host};
             },
             few});
    }
    check(cases);
}

/// Standard error opened by a name, a named FIFO, is written through a description opened afresh
/// for each line, or, where that is refused, spliced in; either way no record is cut, long or
/// short, whether the reader stops at once or after reading for 2 s.
TEST_F(TraceOutputs, StandardErrorOpenedByANameCutsNoRecordInAnyWay)
{
    // The FIFO's folder is open to the host's user, who may not open the FIFO itself.
    std::filesystem::permissions(Sandbox::folder(),
                                 std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    const std::optional<std::string> nobodyCannot =
        geteuid() == 0 ? whyUserCannotHost(kNobody) : "needs root, to run a host as another user";
    if (nobodyCannot) {
        std::cout << "Not tried with another user's FIFO: " << *nobodyCannot << '\n';
    }
    enum class Refusal { None, NoProc, AnotherUser };
    std::vector<Case> cases;
    for (const Refusal refusal : {Refusal::None, Refusal::NoProc, Refusal::AnotherUser}) {
        if (refusal == Refusal::AnotherUser && nobodyCannot) {
            continue;
        }
        // Entry records of 4,807 and of about 10 KB, each after short ones.
        for (const std::size_t length : {2200, 4900}) {
            for (const Pace pace : {kStopped, kStopsAfter2s}) {
                // Long enough to outlast a reader that stops after 2 s.
                Host host{.calls = 20, .dataLength = length, .pause = pace.stops ? 0ms : 150ms};
                host.levels = kInfoAlone;
                host.withoutProc = refusal == Refusal::NoProc;
                const Start start = [&, host, pace, refusal](const auto& read) {
                    traceTo("", false, host.levels);
                    const std::filesystem::path fifo = Sandbox::folder() / "stderr-fifo";
                    makeUnending(fifo, Unending::Fifo);
                    read({open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), pace,
                          Gets::SomeWhole});
                    Host writer = host;
                    writer.stdErr = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                    if (refusal == Refusal::AnotherUser) {
                        // Opened by root, a FIFO of mode 0600 cannot be opened afresh by nobody.
                        writer.prepare = [] {
                            return setgid(kNobody) == 0 && setuid(kNobody) == 0;
                        };
                    }
                    return std::vector<Host>{writer};
                };
                const char* way = refusal == Refusal::None     ? "opened afresh"
                                  : refusal == Refusal::NoProc ? "spliced, without /proc"
                                                               : "spliced, another user's FIFO";
                cases.push_back({std::string("standard error a named FIFO, ") + way + ", " +
                                     std::to_string(length) + " bytes, " +
                                     (pace.stops ? "stopped" : "stopped after 2 s"),
                                 start, host, 1, refusal == Refusal::NoProc});
            }
        }
    }
    // A host of another user gets every record too.
    if (!nobodyCannot) {
        const Host few{.calls = 30, .dataLength = 1700};
        cases.push_back(
            {"standard error a named FIFO of root's, for a host of another user, read",
             [few](const auto& read) {
                 traceTo("");
                 const std::filesystem::path fifo = Sandbox::folder() / "stderr-fifo";
                 makeUnending(fifo, Unending::Fifo);
                 read({open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), kSlow, Gets::All});
                 Host host = few;
                 host.stdErr = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                 host.prepare = [] { return setgid(kNobody) == 0 && setuid(kNobody) == 0; };
                 return std::vector<Host>{host};
             },
             few});
    }
    check(cases);
}

/// Programs that share standard error lose nothing to a reader that keeps pace: what one writes
/// while another waits does not count against the reader.
TEST_F(TraceOutputs, ProgramsThatShareAnOutputGetEveryRecordToAReaderThatKeepsPace)
{
    constexpr std::size_t kProcesses = 4;
    // About 80 KiB in all, for a reader that takes 2 KiB a second: 10 s beyond what the pipe holds.
    Host host{.calls = 10, .dataLength = 16};
    host.levels = kInfoAlone;
    std::vector<Case> cases;
    for (const bool named : {true, false}) {
        cases.push_back(
            {std::string("four processes, standard error a shared ") +
                 (named ? "named FIFO" : "pipe()") + " whose reader takes 2 KiB a second",
             [&, named](const auto& read) {
                 traceTo("", false, host.levels);
                 std::array<int, 2> ends{};
                 if (named) {
                     const std::filesystem::path fifo = Sandbox::folder() / "stderr-fifo";
                     makeUnending(fifo, Unending::Fifo);
                     ends[0] = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                     ends[1] = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                 } else {
                     ends = makePipe();
                 }
                 read({ends[0], kTwoKiBASecond, Gets::AllInAnyOrder});
                 std::vector<Host> hosts(kProcesses, host);
                 hosts[0].stdErr = ends[1];
                 for (std::size_t i = 1; i < kProcesses; ++i) {
                     hosts[i].stdErr = dup(ends[1]);
                 }
                 return hosts;
             },
             host, kProcesses});
    }
    check(cases);
}

/// A stream socket, as a service manager hands one over, shows what its reader took only a
/// message at a time: a reader that stays slow costs one wait, and so does a steady one that
/// takes less than a message in a second. Each for 15 s, long enough for a second wait, which
/// came after 6.4 s. The parameter is the row.
class StreamSocket : public TraceOutputs, public testing::WithParamInterface<int> {
protected:
    struct Row {
        const char* reader;
        Pace pace;
        Host host;
    };

    static Row row(int index)
    {
        const Host trickled{.calls = 240, .dataLength = 16, .pause = 60ms};
        const Host longRecords{.calls = 60, .dataLength = 2200, .pause = 250ms};
        const std::array<Row, 3> rows = {{
            {"takes 300 bytes a second", kThreeHundredBytesASecond, trickled},
            {"takes 400 bytes a second", kFortyBytesEvery100ms, trickled},
            {"takes 2 KiB a second, of records of 4.8 KB", kTwoKiBASecond, longRecords},
        }};
        return rows.at(static_cast<std::size_t>(index));
    }
};

TEST_P(StreamSocket, AReaderThatStaysSlowCostsOneWait)
{
    const Row row = StreamSocket::row(GetParam());
    const Host host = row.host;
    const Pace pace = row.pace;
    check({{std::string("a stream socket whose reader ") + row.reader,
            [host, pace](const auto& read) {
                traceTo("");
                std::array<int, 2> ends{};
                socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data());
                fcntl(ends[0], F_SETFL, O_NONBLOCK);
                read({ends[0], pace, Gets::Some});
                Host writer = host;
                writer.stdErr = ends[1];
                return std::vector<Host>{writer};
            },
            host}});
}

INSTANTIATE_TEST_SUITE_P(Readers, StreamSocket, testing::Range(0, 3));

/// A terminal that the host can no longer use, as after vhangup(), may be another session's by
/// now: nothing is written to it.
TEST_F(TraceOutputs, ARevokedTerminalIsNotWritten)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to revoke a terminal";
    }
    const Host few{.calls = 10, .dataLength = 16};
    check({{"standard error a terminal revoked by vhangup()",
            [&](const auto& read) {
                traceTo("");
                const Terminal terminal;
                read({terminal.master, kSlow, Gets::Nothing});
                Host host = few;
                host.stdErr = terminal.slave;
                host.prepare = [] {
                    std::signal(SIGHUP, SIG_IGN);
                    return setsid() >= 0 && ioctl(STDERR_FILENO, TIOCSCTTY, 0) == 0 &&
                           vhangup() == 0 && write(STDERR_FILENO, "x", 1) < 0;
                };
                return std::vector<Host>{host};
            },
            few}});
}

/// What a traced call costs the host's processor where standard error is a named FIFO, against the
/// same through a pipe made by pipe(), read as fast as a collector reads, and by cat.
TEST_F(TraceOutputs, StandardErrorOpenedByANameCostsLittleMoreThanAPipe)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "what a call costs is measured without the sanitizers, which cost far more";
#endif
    const Host host{.calls = 2000, .dataLength = 16, .timesCalls = true};
    // What the host's calls take into each output, the least of a few runs in turn.
    const auto took = [&](bool named, bool byCat) {
        traceTo("");
        std::array<int, 2> ends{};
        const std::filesystem::path fifo = Sandbox::folder() / "stderr-fifo";
        if (named) {
            makeUnending(fifo, Unending::Fifo);
            ends[0] = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ends[1] = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        } else {
            ends = makePipe();
        }
        Host writer = host;
        writer.stdErr = ends[1];
        std::optional<Reader> reader;
        std::optional<ChildProcess> cat;
        const auto calls = runHosts({writer}, [&] {
            if (byCat) {
                fcntl(ends[0], F_SETFL, 0);
                cat.emplace([&] {
                    dup2(ends[0], STDIN_FILENO);
                    const int null = open("/dev/null", O_WRONLY);
                    dup2(null, STDOUT_FILENO);
                    execlp("cat", "cat", nullptr);
                    return 127;
                });
                close(ends[0]);
            } else {
                reader.emplace(ends[0], kFast);
            }
        });
        if (reader) {
            reader->text();
        }
        if (cat) {
            EXPECT_EQ(cat->wait(kPatience), 0);
        }
        return calls;
    };
    // Each line costs an open more than through pipe(), which about doubles what a traced call
    // costs at every level, and more where a reader that waits in read() is woken by every line;
    // a description that outlived the line would keep the FIFO open for ever. Lines that each
    // took a page of the pipe to themselves cost twelve times as much.
    for (const auto& [byCat, bound] : {std::pair{false, 3.0}, {true, 3.5}}) {
        std::chrono::milliseconds pipe = std::chrono::hours(1);
        std::chrono::milliseconds named = pipe;
        for (int round = 0; round < 5; ++round) {
            pipe = std::min(pipe, took(false, byCat));
            named = std::min(named, took(true, byCat));
        }
        EXPECT_LE(static_cast<double>(named.count()),
                  bound * static_cast<double>(std::max(pipe.count(), std::int64_t{1})))
            << (byCat ? "read by cat" : "read 64 KiB every ms") << ": " << named.count()
            << " ms against " << pipe.count() << " ms";
    }
}

} // namespace
} // namespace torvik::test
