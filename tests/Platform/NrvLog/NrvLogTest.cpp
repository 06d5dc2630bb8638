/*
 * Drives the logger through its factory, and in a few tests through its internal class, and judges
 * it by its file, standard error, return values and the semaphore around the file. A test writes a
 * configuration into the sandbox, creates the logger that reads it, logs, and compares the lines
 * with their time stamps cut out. Broken pipes, a changed time zone and private mounts are kept to
 * child processes, whose exit codes carry the verdict. The tests with a FIFO depend on timing, so
 * their order of filling, waiting and closing matters.
 */
#include "Platform/NrvLog/NrvLog.h"

#include "Platform/SemaphoreAPI/Waiters.h"
#include "support/Sandbox.h"

#include <gmock/gmock.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

namespace {

namespace fs = std::filesystem;
using namespace torvik::test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;

using Logger = std::unique_ptr<INrvLogger, void (*)(INrvLogger*)>;

// This has to be the name under which the logger opens the semaphore for its file, since tests
// lock it or read its value from outside.
constexpr const char* kFileSemaphore = "NRVLOG_LOGFILE_SEM_NRV_";
// Leaves out INFO, the level at which the logger reports its own creation and destruction, so that
// a log holds just the lines that the test writes.
constexpr const char* kErrors = "Log.Level.ERROR: 1\n";
constexpr const char* kAllLevels =
    "Log.Level.CRITICAL: 1\nLog.Level.ERROR: 1\nLog.Level.INFO: 1\nLog.Level.DEBUG: 1\n";
constexpr const char* kToStdErr = "Output.Type.StdErr: 1\n";

fs::path logFile()
{
    return Sandbox::folder() / "test.log";
}

std::string toFile(const fs::path& path = logFile())
{
    return "Output.Type.TextFile: 1\nOutput.Location: " + path.string() + "\n";
}

// A logger needs two entries: its name in LOG/conf, where 1 switches it on, and a settings file of
// that name. Both must be there before the logger is created.
void configure(const std::string& settings, const std::string& name = "Test")
{
    writeFile(Sandbox::configRoot() / "LOG/conf", name + ": 1\n");
    writeFile(Sandbox::configRoot() / "LOG" / name, settings);
}

// The logger goes back to the factory that made it. A refused one is an empty pointer, for which
// unique_ptr calls no deleter.
Logger create(const char* node, const char* name)
{
    return {CNrvLoggerFactory::CreateNrvLogger(node, name), CNrvLoggerFactory::DestroyNrvLogger};
}

Logger loggerWith(const std::string& settings)
{
    configure(settings);
    return create("LOG", "Test");
}

nrv_log_param_tag paramsOf(INrvLogger& logger)
{
    nrv_log_param_tag params{};
    EXPECT_EQ(logger.GetLogParams(&params), 1);
    return params;
}

/// The lines of a log, each with its time stamp taken out.
std::vector<std::string> linesOf(const std::string& log = readFile(logFile()))
{
    std::vector<std::string> lines;
    std::istringstream stream(log);
    for (std::string line; std::getline(stream, line);) {
        if (const std::size_t stamp = line.find(":[2"); stamp != std::string::npos) {
            // The stamp has 25 characters with its brackets. The colon before it and the space
            // after it stay, so that "000000:ERROR   :[...] now" becomes "000000:ERROR   : now".
            line.erase(stamp + 1, sizeof "[2000-01-01 00:00:00.000]" - 1);
        }
        lines.push_back(line);
    }
    return lines;
}

std::string stdErrOf(const std::function<void()>& action)
{
    // GoogleTest points descriptor 2 at a temporary file until the capture ends, so output that
    // bypasses stdio is caught too. Captures cannot be nested.
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

TEST(Logger, AppendsNumberedLinesFromCreationToDestruction)
{
    writeFile(logFile(), "earlier\n");
    Logger logger = loggerWith(toFile() + kAllLevels);
    const unsigned char bytes[] = {0x01, 0xFE};
    const std::string longText(100'000, 'x');
    // An argument is not read as a format again, so "%n" comes out as it stands. The title given
    // to nrv_log_xxd is no format at all, so its "%s" does too.
    EXPECT_EQ(logger->nrv_log_msg(kLogDebug, "%s %d", "%n", 7), 0);
    EXPECT_EQ(logger->nrv_log_xxd(kLogError, "%s", bytes, 2), 0);
    EXPECT_EQ(logger->nrv_log_xxd(kLogError, nullptr, bytes, 1), 0);
    EXPECT_EQ(logger->nrv_log_msg_xxd(kLogCritical, bytes, 2, "%d: ", 2), 0);
    EXPECT_EQ(logger->nrv_log_msg(kLogInfo, "%s", longText.c_str()), 0);
    // The last line is written on destruction, so the logger has to go before the file is read.
    logger.reset();

    EXPECT_THAT(linesOf(), ElementsAre("earlier", "000000:INFO    : Logger 'Test' is created",
                                       "000001:DEBUG   : %n 7", "000002:ERROR   : %s01 FE ",
                                       "000003:ERROR   : 01 ", "000004:CRITICAL: 2: 01 FE ",
                                       "000005:INFO    : " + longText,
                                       "000006:INFO    : Logger 'Test' is destroyed"));
}

TEST(Logger, StampsLinesWithTheLocalTime)
{
    // The time zone changes in a child, so that other tests keep theirs. In POSIX notation, EAST-5
    // lies five hours ahead of UTC.
    ChildProcess writer([] {
        setenv("TZ", "EAST-5", 1);
        tzset();
        return loggerWith(toFile() + kErrors)->nrv_log_msg(kLogError, "now");
    });
    ASSERT_EQ(writer.wait(), 0);
    const std::string line = readFile(logFile());
    ASSERT_THAT(line, MatchesRegex("000000:ERROR   :\\[[-0-9]{10} [:0-9]{8}\\.[0-9]{3}] now\n"));
    std::tm stamp{};
    ASSERT_NE(strptime(&line[line.find('[')], "[%Y-%m-%d %H:%M:%S", &stamp), nullptr);
    // timegm reads the local stamp as if it were UTC, so it lies 5 * 3600 = 18000 seconds ahead of
    // the current time. The 120 seconds allow for a slow run.
    EXPECT_NEAR(std::difftime(timegm(&stamp), std::time(nullptr)), 5 * 3600, 120);
}

TEST(Logger, NeitherWritesNorCountsWhatItDrops)
{
    const Logger logger = loggerWith(toFile() + kErrors + "Log.Level.INFO: 0\n");
    const unsigned char byte = 0;
    for (const log_priority_t priority : {kLogDebug, kLogInfo, kLogCritical}) {
        EXPECT_EQ(logger->nrv_log_msg(priority, "filtered"), 0);
        EXPECT_EQ(logger->nrv_log_xxd(priority, "filtered", &byte, 1), 0);
        EXPECT_EQ(logger->nrv_log_msg_xxd(priority, &byte, 1, "filtered"), 0);
    }
    // An unknown priority is an error, whereas a level that is switched off counts as success.
    EXPECT_EQ(logger->nrv_log_msg(log_priority_t{7}, "unknown priority"), -1);
    // A lone surrogate has no multibyte form, so the formatting itself fails. The line is dropped,
    // yet the call returns 0.
    EXPECT_EQ(logger->nrv_log_msg(kLogError, "no such character: %ls", L"\xD800"), 0);
    EXPECT_EQ(logger->nrv_log_xxd(kLogError, "negative", &byte, INT32_MIN), 0);
    EXPECT_EQ(logger->nrv_log_xxd(kLogError, "no bytes", nullptr, 1), 0);
    EXPECT_EQ(logger->nrv_log_msg(kLogError, "kept"), 0);
    // The number 000000 shows that none of the dropped lines used one up.
    EXPECT_THAT(linesOf(), ElementsAre("000000:ERROR   : kept"));
}

TEST(Logger, IsHandedOutOnlyWhenItsConfigurationCanBeRead)
{
    const std::string longName(260, 'n');
    configure(toFile() + kAllLevels, "Off");
    // Off is now listed but switched off, and Childless is switched on but has no settings file.
    writeFile(Sandbox::configRoot() / "LOG/conf",
              "Off: 0\nChildless: 1\nDefaultConfig: 0\n" + longName + ": 0\n");
    EXPECT_EQ(create(nullptr, "Off"), nullptr);
    EXPECT_EQ(create("Absent", "Off"), nullptr);
    EXPECT_EQ(create("LOG", "Absent"), nullptr);
    EXPECT_EQ(create("LOG", "Childless"), nullptr);
    EXPECT_EQ(create("LOG", longName.c_str()), nullptr);
    // This makes 260 characters. Repeated slashes do not change where a path leads, so it is the
    // length that is refused.
    EXPECT_EQ(create(("LOG" + std::string(257, '/')).c_str(), "Off"), nullptr);
    EXPECT_NE(create("LOG", nullptr), nullptr);
    EXPECT_NE(create("LOG", ""), nullptr);

    // Switched off is not the same as refused: the logger exists and its calls succeed, but it
    // does not even create the file.
    const Logger off = create("LOG", "Off");
    ASSERT_NE(off, nullptr);
    EXPECT_FALSE(off->IsActivated());
    EXPECT_EQ(off->nrv_log_msg(kLogCritical, "silence"), 0);
    EXPECT_FALSE(fs::exists(logFile()));
}

TEST(Logger, ReportsItsSettings)
{
    // The logger is a temporary that ends with this statement, and the checks below use the
    // parameters it returned.
    nrv_log_param_tag params = paramsOf(*loggerWith(
        toFile() + "Output.Type.DEBUGGER: 1\nLog.Level.DEBUG: 1\nLog.Level.CRITICAL: 1\n"
                   "Output.TextFile.MaxKByteSize: 2\nLog.Customs: a;b\n"));
    EXPECT_STREQ(params.configName, "LOG");
    EXPECT_STREQ(params.loggerName, "Test");
    EXPECT_EQ(params.fileName, logFile());
    EXPECT_STREQ(params.customs, "a;b");
    EXPECT_EQ(int{params.maxFileSize}, 2048);
    EXPECT_THAT((std::vector<int>{params.activated, params.criticalLevel, params.debugLevel,
                                  params.errorLevel, params.infoLevel, params.debuggerOutput,
                                  params.stdErrOutput, params.textFileOutput, params.configured}),
                ElementsAre(1, 1, 1, 0, 0, 1, 0, 1, 1));
    // INFO is off, so no line has been written: setting up the logger is enough to create the
    // file.
    EXPECT_TRUE(fs::exists(logFile()));

    CNrvLoggerInternal unconfigured;
    EXPECT_EQ(unconfigured.GetLogParams(nullptr), 0);
    // The call fails but still overwrites the structure, which held 2048 and a file name from the
    // logger above.
    EXPECT_EQ(unconfigured.GetLogParams(&params), 0);
    EXPECT_EQ(int{params.maxFileSize}, -1);
    EXPECT_STREQ(params.fileName, "");
}

TEST(Logger, RereadingKeepsTheLevelsUnlessDebugIsOn)
{
    char name[] = "Test";
    configure(toFile() + kErrors);
    CNrvLoggerInternal logger("LOG", name);
    configure(toFile() + "Log.Level.CRITICAL: 1\n");
    // The new settings name CRITICAL alone, yet ERROR stays on from the first reading, so the
    // levels add up.
    ASSERT_EQ(logger.log_init(name), 0);
    EXPECT_TRUE(logger.MustLog(kLogError) && logger.MustLog(kLogCritical));
    configure(toFile() + "Log.Level.DEBUG: 1\n");
    // With DEBUG on, the levels are taken afresh, and ERROR, which the new settings do not name,
    // goes off.
    ASSERT_EQ(logger.log_init(name), 0);
    EXPECT_FALSE(logger.MustLog(kLogError));

    EXPECT_EQ(logger.CreateLogMessage(4, "text", nullptr), 0);
    // A null buffer asks for the size to provide. Neither this call nor the refused priority 4
    // uses up a number, as the line still gets 000000.
    std::vector<char> line(static_cast<std::size_t>(logger.CreateLogMessage(1, "text", nullptr)));
    EXPECT_EQ(logger.CreateLogMessage(1, "text", line.data()), 16 + 23 + 4 + 8);
    EXPECT_THAT(linesOf(line.data()), ElementsAre("000000:DEBUG   : text"));
}

TEST(Logger, CreatesNoFileWithoutAUsableLocation)
{
    const fs::path folder = Sandbox::folder() / "host";
    fs::create_directory(folder);
    const fs::path previous = fs::current_path();
    // Any file created under a relative name, which "C:\\NrvLog.log" is on Linux, would land in
    // this empty folder and be noticed.
    fs::current_path(folder);
    // The path leads to ./file but has 1 + 255 + 4 = 260 characters.
    const std::string tooLong = "." + std::string(255, '/') + "file";
    for (const std::string& output : {std::string("Output.Location: unused\n"),
                                      std::string("Output.Type.TextFile: 1\n"), toFile(tooLong)}) {
        const Logger logger = loggerWith(output + "Output.Type.DEBUGGER: 1\n" + kAllLevels);
        const nrv_log_param_tag params = paramsOf(*logger);
        EXPECT_STREQ(params.fileName, "C:\\NrvLog.log");
        EXPECT_EQ(params.textFileOutput, 0);
        EXPECT_EQ(int{params.maxFileSize}, -1);
        EXPECT_TRUE(fs::is_empty(folder)) << output;
    }
    // The working directory belongs to the whole process, so later tests need the old one back.
    fs::current_path(previous);
}

TEST(Logger, ColoursStandardErrorOnKnownTerminals)
{
    const auto linesOn = [](const char* terminal) {
        setenv("TERM", terminal, 1);
        const Logger logger = loggerWith(std::string(kToStdErr) + kErrors);
        return linesOf(stdErrOf([&] { logger->nrv_log_msg(kLogError, "text"); }));
    };
    // The code that resets the colour follows the newline, so it shows up as a second line.
    // Without colours that second line is still there, but empty.
    EXPECT_THAT(linesOn("xterm"), ElementsAre("\033[35m000000:ERROR   : text", "\033[0m"));
    EXPECT_THAT(linesOn("xterm-256color"), ElementsAre("000000:ERROR   : text", ""));
}

TEST(Logger, ALineLostForTheFileIsReportedCountedAndStillShown)
{
    // The first path fails on opening, as its folder does not exist, and the second on writing, as
    // /dev/full reports a full device.
    for (const fs::path& path : {Sandbox::folder() / "absent/test.log", fs::path("/dev/full")}) {
        const Logger logger = loggerWith(toFile(path) + kToStdErr + kErrors);
        const std::string shown = stdErrOf([&] {
            EXPECT_EQ(logger->nrv_log_msg(kLogError, "first"), -1);
            EXPECT_EQ(logger->nrv_log_msg(kLogError, "second"), -1);
        });
        // The second line has number 1, so the first used up number 0 although the file never got
        // it.
        EXPECT_THAT(shown, HasSubstr("000001:ERROR"));
        // A value of 1 means free: the failed writes gave the semaphore back.
        EXPECT_EQ(valueOf(SYS_SemaphoreInit(kFileSemaphore)), 1);
    }
}

TEST(Logger, ABrokenStandardErrorDoesNotKillTheHost)
{
    ChildProcess host([] {
        if (!breakStandardError()) {
            return -1;
        }
        // The temporary writes one line on creation and one on destruction, both into the broken
        // pipe. The default action of SIGPIPE would end the child here.
        loggerWith(std::string(kToStdErr) + kAllLevels);
        sigset_t blocked;
        // Without a new set the call just reports the mask. SIGPIPE must not be left blocked, so
        // the child's result is 0.
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        return sigismember(&blocked, SIGPIPE);
    });
    EXPECT_EQ(host.wait(), 0);
}

/// A FIFO at the log's place, and a reader of it that never waits.
int fifoWithReader(const fs::path& fifo, int access = O_RDONLY)
{
    makeUnending(fifo, Unending::Fifo);
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer. Once this end is
    // open, a writer can open the other without waiting.
    return open(fifo.c_str(), access | O_NONBLOCK | O_CLOEXEC);
}

bool awaitFullPipe(int reader)
{
    for (int poll = 0; poll < 1000; ++poll) {
        int queued = 0;
        // Half the capacity is enough, since pages of a pipe may be partly filled and the queued
        // bytes need not reach its full size. For 65536 bytes this asks for more than 32768.
        // Polling ends after about ten seconds.
        if (ioctl(reader, FIONREAD, &queued) == 0 && queued > fcntl(reader, F_GETPIPE_SZ) / 2) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Counted by the signal handler in a child. The parent leaves it at 0, so that each child starts
// from there.
std::atomic<int> g_brokenPipes = 0;

/// A reader that goes away while a line waits for it kills no host, and the host gets a SIGPIPE of
/// its own that was waiting exactly once, whether it waited for the thread or for the process, and
/// also where /proc cannot be read; as the log file, and as standard error opened by its name,
/// whose lines are spliced in.
TEST(Logger, AReaderThatLeavesAWaitingLineKillsNoHostAndLeavesItsSignal)
{
    // raise sends the signal to the calling thread and kill to the process. The two wait in
    // different queues, and both must survive the logger's own handling of SIGPIPE.
    enum class Own { None, ForTheThread, ForTheProcess };
    for (const bool toStdErr : {false, true}) {
        for (const bool withoutProc : {false, true}) {
            if (withoutProc && !Sandbox::hasNamespaces()) {
                continue;
            }
            for (const Own own : {Own::None, Own::ForTheThread, Own::ForTheProcess}) {
                SCOPED_TRACE(testing::Message()
                             << "the host's own signal: " << static_cast<int>(own)
                             << (withoutProc ? ", without /proc" : "")
                             << (toStdErr ? ", standard error" : ", the file"));
                const int reader = fifoWithReader(logFile());
                ASSERT_GE(reader, 0);
                ChildProcess host([&] {
                    // The child has inherited a copy of the reading end. Were it left open, the
                    // parent's close would not take away the last reader, and the write would wait
                    // on.
                    close(reader);
                    const int named = toStdErr ? open(logFile().c_str(), O_WRONLY | O_CLOEXEC) : -1;
                    if (toStdErr && (named < 0 || dup2(named, STDERR_FILENO) != STDERR_FILENO)) {
                        return 3;
                    }
                    // The mounts are made private first, or the empty /proc could spread beyond
                    // the child's namespace.
                    if (withoutProc &&
                        (unshare(CLONE_NEWNS) != 0 ||
                         mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0)) {
                        return 4;
                    }
                    // With a handler, a signal that slips through is counted instead of ending the
                    // child.
                    std::signal(SIGPIPE, [](int) { ++g_brokenPipes; });
                    sigset_t brokenPipe;
                    sigemptyset(&brokenPipe);
                    sigaddset(&brokenPipe, SIGPIPE);
                    if (own != Own::None) {
                        // Blocked before it is sent, the signal stays pending while the logger
                        // writes.
                        pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
                        own == Own::ForTheThread ? raise(SIGPIPE) : kill(getpid(), SIGPIPE);
                    }
                    // Longer than the pipe takes, so that the line waits for the reader.
                    const std::string longText(1 << 20, 'x');
                    const std::string output = toStdErr ? kToStdErr : toFile();
                    // A line lost for the file gives -1, while one lost for standard error alone
                    // still gives 0.
                    if (loggerWith(output + kErrors)
                            ->nrv_log_msg(kLogError, "%s", longText.c_str()) !=
                        (toStdErr ? 0 : -1)) {
                        return 1;
                    }
                    sigset_t blocked;
                    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
                    // The logger has to leave the mask as it found it: SIGPIPE blocked if the host
                    // had blocked it, and open otherwise.
                    if (sigismember(&blocked, SIGPIPE) != int{own != Own::None}) {
                        return 2;
                    }
                    // Unblocking delivers what is pending. The host's own signal must arrive once,
                    // so a swallowed one ends in exit code 10 and an extra one in 12.
                    pthread_sigmask(SIG_UNBLOCK, &brokenPipe, nullptr);
                    return g_brokenPipes == int{own != Own::None} ? 0 : 10 + g_brokenPipes;
                });
                // The reader may leave only when the pipe has filled up, or the child might not
                // yet be waiting in its write.
                ASSERT_TRUE(awaitFullPipe(reader));
                close(reader);
                EXPECT_EQ(host.wait(), 0);
            }
        }
    }
}

TEST(Logger, GivesUpAStoppedReaderOnceAndEndsTheLineThatItCut)
{
    const int reader = fifoWithReader(logFile(), O_RDWR);
    ASSERT_GE(reader, 0);
    const Logger logger = loggerWith(toFile() + kErrors);
    // Twice what the pipe holds, so the line cannot go in whole while nobody reads.
    const std::string longText(2 * static_cast<std::size_t>(fcntl(reader, F_GETPIPE_SZ)), 'x');
    const auto timed = [&](const std::string& text) {
        const auto start = std::chrono::steady_clock::now();
        const int result = logger->nrv_log_msg(kLogError, "%s", text.c_str());
        return std::pair(result, std::chrono::steady_clock::now() - start);
    };
    const auto takeAll = [&] {
        std::string text;
        char block[4096];
        // The descriptor does not block, so an empty pipe ends the loop with -1 instead of
        // waiting.
        for (ssize_t size = 0; (size = read(reader, block, sizeof block)) > 0;) {
            text.append(block, static_cast<std::size_t>(size));
        }
        return text;
    };

    // The writer waits about a second for the reader, then gives up with part of the line already
    // in the pipe.
    const auto [cut, stall] = timed(longText);
    EXPECT_EQ(cut, -1);
    EXPECT_GT(stall, std::chrono::milliseconds(900));
    EXPECT_LT(stall, std::chrono::seconds(3));
    const auto [dropped, drop] = timed("dropped");
    EXPECT_EQ(dropped, -1);
    EXPECT_LT(drop, std::chrono::milliseconds(100));

    // Room left in a page is no sign of a reader: nothing goes in, and nothing waits.
    for (const std::string& text : {std::string("short"), longText}) {
        const auto [result, time] = timed(text);
        EXPECT_EQ(result, -1);
        EXPECT_LT(time, std::chrono::milliseconds(100));
    }

    // A reader that takes data has not yet shown that it keeps up: a line that fits at once goes,
    // and one that would wait is lost at once.
    std::string received = takeAll();
    EXPECT_EQ(timed("soon").first, 0);
    const auto [tooSoon, noWait] = timed(longText);
    EXPECT_EQ(tooSoon, -1);
    EXPECT_LT(noWait, std::chrono::milliseconds(100));

    // After a second in which it took more than 512 bytes, it is waited for again. A line longer
    // than the pipe begins only in an empty one, lest a line of another process follow the part
    // that went in.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    received += takeAll();
    EXPECT_EQ(timed("taken").first, 0);
    const auto [notBegun, stallAgain] = timed(longText);
    EXPECT_EQ(notBegun, -1);
    EXPECT_GT(stallAgain, std::chrono::milliseconds(900));
    EXPECT_LT(stallAgain, std::chrono::seconds(3));
    received += takeAll();
    close(reader);

    const auto lines = linesOf(received);
    // The first line was cut before its newline, so one had to be added before "soon", or the two
    // would count as one. The last long line left nothing behind.
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_THAT(lines[0], MatchesRegex("000000:ERROR   : x+"));
    EXPECT_LT(lines[0].size(), longText.size());
    // Lost lines use up numbers too: the cut line has 0, "dropped" 1, the two in the loop 2 and 3,
    // and "soon" 4. The long line after it takes 5, hence 6 for "taken".
    EXPECT_EQ(lines[1], "000004:ERROR   : soon");
    EXPECT_EQ(lines[2], "000006:ERROR   : taken");
}

TEST(Logger, AnInterruptedWaitWritesTheLineAndReleasesNothing)
{
    const Logger logger = loggerWith(toFile() + kErrors);
    const SysSemaphoreHandle semaphore = SYS_SemaphoreInit(kFileSemaphore);
    // The test holds the semaphore itself, so the writer has to wait for it until the signal
    // comes.
    ASSERT_EQ(SYS_SemaphoreLock(semaphore), 0);
    // The writer looks for itself, because its end would undo a wrong release.
    const auto valueAfterWriting = [&] {
        logger->nrv_log_msg(kLogError, "text");
        return valueOf(semaphore);
    };
    // The value stays 0 because the test still holds the semaphore. A writer that never got it
    // must not release it, though it writes its line.
    EXPECT_EQ(runInterrupted(semaphore, valueAfterWriting), 0);
    EXPECT_THAT(linesOf(), ElementsAre("000000:ERROR   : text"));
    SYS_SemaphoreUnLock(semaphore);
}

TEST(Logger, WithoutAFileSemaphoreLeavesIdentifierZeroAlone)
{
    if (!Sandbox::hasIpcNamespace()) {
        GTEST_SKIP() << "needs an IPC namespace";
    }
    const SysSemaphoreHandle first = SYS_SemaphoreInit("first");
    // The first semaphore of a fresh IPC namespace gets identifier 0, which is a valid handle and
    // must not be taken for "none".
    ASSERT_EQ(first, 0);
    configure(toFile() + kErrors);
    CNrvLoggerInternal logger;
    ASSERT_EQ(logger.log_custom_init("LOG", "Test"), 0);
    logger.nrv_log_msg(kLogError, "text");

    EXPECT_THAT(linesOf(), ElementsAre("000000:ERROR   : text"));
    semid_ds status{};
    ASSERT_EQ(semctl(first, 0, IPC_STAT, &status), 0);
    // The time of the last semop stays 0 until there is one, so the logger neither locked nor
    // released this semaphore.
    EXPECT_EQ(status.sem_otime, 0);
}

TEST(Logger, ConcurrentWritersKeepLinesWholeAndNumbersUnique)
{
    constexpr int kLines = 300;
    const Logger logger = loggerWith(toFile() + kErrors);
    const auto writeFromTwoThreads = [&](const char* text) {
        const auto writeMany = [&] {
            for (int i = 0; i < kLines; ++i) {
                logger->nrv_log_msg(kLogError, "%s", text);
            }
        };
        const std::jthread other(writeMany);
        writeMany();
        return 0;
    };
    // The child inherits the logger created above, so two processes with two threads each write to
    // one file.
    ChildProcess child([&] { return writeFromTwoThreads("child"); });
    writeFromTwoThreads("parent");
    ASSERT_EQ(child.wait(), 0);

    const auto lines = linesOf();
    EXPECT_THAT(lines, testing::Each(MatchesRegex("[0-9]{6}:ERROR   : (child|parent)")));
    // The set has 2 * 2 * 300 = 1200 different lines. The text tells child from parent, so a
    // number may occur in both processes but not twice in one.
    EXPECT_EQ(std::set(lines.begin(), lines.end()).size(), 4U * kLines);
}

} // namespace
