#include "Multiplexer/Trace/CommandTimers.h"
#include "Multiplexer/Trace/pk2logwrap.h"
#include "support/Sandbox.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <pthread.h>

namespace torvik {
namespace {

using test::Sandbox;
using testing::EndsWith;
using testing::HasSubstr;

constexpr const char* kTrace = "TorvikPkcs11Multiplexer";
constexpr const char* kCard = "LogCardModif";
constexpr SourceSite kSite{"src/Calls/Login.cpp", 12};
constexpr const char* kPrefix = "[Login.cpp@12(C_Logout())] [PID=-1 ThID=-1 SID=-1]";

class Records : public testing::Test {
protected:
    void TearDown() override
    {
        log_deinit();
        tBC = tEC = tTC = {};
        g_bIsStart = false;
        ulCurrentApp = 0;
    }

    static void start(const std::string& logger, int enabled = 1)
    {
        const auto node = Sandbox::configRoot() / "LOG";
        test::writeFile(node / "conf", logger + ": " + std::to_string(enabled) + "\n");
        test::writeFile(node / logger,
                        "Output.Type.TextFile: 1\nOutput.Location: " + logFile().string() +
                            "\nLog.Level.DEBUG: 1\nLog.Level.INFO: 1\n"
                            "Log.Level.ERROR: 1\nLog.Level.CRITICAL: 1\n");
        log_init();
        takeLog();
    }

    static std::filesystem::path logFile() { return Sandbox::folder() / "log"; }

    static std::string takeLog()
    {
        std::string log = test::readFile(logFile());
        test::writeFile(logFile(), "");
        return log;
    }

    /// The one message written since the last look, without its counter and time stamp.
    static std::string takeMessage()
    {
        const std::string line = takeLog();
        return line.empty() ? "" : line.substr(7, 9) + line.substr(line.find("] ") + 2);
    }

    static std::string framed(const std::string& level, const std::string& record)
    {
        return level + kPrefix + "\n---- BEGIN ----------------------\n" + record +
               "\n---- END ----------------------\n\n";
    }
};

TEST_F(Records, CallRecordsCarryResultAndTimingWhenTheyHaveThem)
{
    start(kTrace);
    tBC = {10, 900000};
    tEC = {12, 150000};
    tTC = {7, 999999};
    const std::string timing =
        "\n   Command execution time: 1250 (ms)\n   Total commands execution time: 7 (s)\n";
    const struct {
        RecordType type;
        CK_RV rv;
        const char* text;
        bool running;
        const char* level;
        std::string rest;
    } cases[] = {
        {RecordType::Call, kNone, "--> %s%n", true, "INFO    :", "--> %s%n\n)\n"},
        {RecordType::Error, CKR_NO_EVENT, "<--", false,
         "ERROR   :", "<--\n)   rv=0x00000008 (CKR_NO_EVENT - No slot's event.)\n" + timing},
        {RecordType::Note, kNone, nullptr, false, "DEBUG   :", ")" + timing},
        {RecordType{7}, 0xFFFFFFFF, "", true, "DEBUG   :", ")   rv=0xFFFFFFFF (Unknown error.)\n"},
    };
    for (const auto& [type, rv, text, running, level, rest] : cases) {
        g_bIsStart = running;
        ADD_TRACK_fun("C_Logout", kNone, rv, text, type, kSite);
        EXPECT_EQ(takeMessage(), framed(level, "[C_Logout@]   (libid=-1)\n(\n" + rest));
    }
    const std::string longest(kRecordCapacity - 1, 'x');
    ADD_TRACK_fun("C_Logout", 1, CKR_NEED_TO_CREATE_THREADS, longest.c_str(), RecordType::Call);
    EXPECT_THAT(takeMessage(), EndsWith("new threads.)\n\n---- END ----------------------\n\n"));
}

TEST_F(Records, SemaphoreRecordsAreNumberedAndNameTheInstance)
{
    start(kTrace);
    ulCurrentApp = 255;
    std::memcpy(szAppName[255], "me", 3);
    const std::tuple<CK_RV, const char*, const char*> cases[] = {
        {kNone, "wait", "(0) [func=C_Logout](libid=2) : wait : "},
        {4, "wait", "(1) [func=C_Logout](libid=2) : rv=0x00000004 (Unknown error.): wait : "},
        {4, "", "(2)(libid=2) : rv=0x00000004 (Unknown error.)"},
        {kNone, nullptr, "(3)(libid=2)"},
    };
    for (const auto& [rv, text, record] : cases) {
        ADD_TRACK_fun("C_Logout", 2, rv, text, RecordType::Semaphore, kSite);
        EXPECT_EQ(takeMessage(), std::string("CRITICAL:") + kPrefix +
                                     "\n---- BEGIN : \n   ((l=12)SEMAPHORE " + record +
                                     ") :\n    me :\n---- END\n\n");
    }
    ulCurrentApp = 256;
    EXPECT_STREQ(instanceName(), "");
}

TEST_F(Records, PlainMessagesAreDataAndLeaveErrnoAlone)
{
    start(kTrace);
    traceResult("C_Logout", CKR_BUFFER_TOO_SMALL, kSite);
    EXPECT_EQ(takeMessage(), std::string("CRITICAL:") + kPrefix + "[rv=0x00000150 : l=12]\n\n");
    PKLog1(-1, "100%% %s%n", nullptr, 1, nullptr);
    EXPECT_EQ(takeMessage(), "DEBUG   :[@1(())] [PID=-1 ThID=-1 SID=-1]100%% %s%n\n");

    std::filesystem::remove(logFile());
    std::filesystem::create_directory(logFile());
    errno = EDOM;
    traceResult("C_Logout", CKR_OK);
    EXPECT_EQ(errno, EDOM);
}

TEST_F(Records, EachLogHasItsOwnSwitch)
{
    start(kTrace, 0);
    EXPECT_FALSE(IsLogActivated());
    EXPECT_FALSE(IsCardModifLogActivated());
    ADD_TRACK2_fun("C_Logout", 1, "text", kSite);
    EXPECT_EQ(takeLog(), "");

    start(kCard);
    ADD_TRACK_fun("C_Logout", 1, CKR_OK, "text", RecordType::Call);
    EXPECT_EQ(takeLog(), "");
    ADD_TRACK2_fun("C_Logout", 1, "text", kSite);
    EXPECT_EQ(takeMessage(), framed("INFO    :", "[C_Logout@]   (libid=1)\n(\ntext\n)\n"));
    ADD_TRACK2_fun("C_Logout", 1, nullptr, kSite);
    EXPECT_EQ(takeMessage(), framed("INFO    :", "[C_Logout@]   (libid=1)\n(\n)"));

    log_deinit();
    EXPECT_THAT(takeLog(), HasSubstr("is destroyed"));
    EXPECT_FALSE(IsCardModifLogActivated());
}

TEST_F(Records, ACancelledThreadFinishesItsRecord)
{
    start(kTrace);
    std::thread([] {
        pthread_cancel(pthread_self());
        traceResult("C_Logout", CKR_OK);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    }).join();
    EXPECT_THAT(takeLog(), HasSubstr("[rv=0x00000000"));
}

TEST_F(Records, ALoggerOutlivesTheCallsThatUseIt)
{
    static bool destroyed;
    struct UnloadedMidCall : CNrvLoggerInternal {
        ~UnloadedMidCall() override { destroyed = true; }
        bool IsActivated() override
        {
            std::thread(log_deinit).join();
            return true;
        }
    } logger;
    gpLogger = &logger;
    traceResult("C_Logout", CKR_OK);
    EXPECT_EQ(gpLogger, nullptr);
    EXPECT_FALSE(destroyed);
}

TEST_F(Records, ACommandIsCountedOnce)
{
    startCommand();
    EXPECT_TRUE(g_bIsStart);
    tBC.seconds -= 1000;
    stopCommand();
    stopCommand();
    EXPECT_FALSE(g_bIsStart);
    EXPECT_GE(lastCommandMilliseconds(), 1000000);
    EXPECT_EQ(totalCommandSeconds(), lastCommandMilliseconds() / 1000);

    stamp(tEG);
    EXPECT_EQ(libraryLifetimeSeconds(), 0);
    tBG = SYS_TimeSub(tEG, {3, 900000});
    EXPECT_EQ(libraryLifetimeSeconds(), 3);
}

} // namespace
} // namespace torvik
