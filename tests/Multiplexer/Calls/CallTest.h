#pragma once

#include "support/ModuleTest.h"

namespace torvik::test {

constexpr CK_ULONG kAllOnes = ~CK_ULONG{0};
constexpr CK_ULONG kTableSize = 255;

/// The first session on slot 1, and the first object of a scripted library as that knows it.
constexpr CK_SESSION_HANDLE kFirstSession = 0x10001;
constexpr CK_OBJECT_HANDLE kFirstRealObject = 1001;

/// The `libid` of a record that names no library.
constexpr long kNoLibrary = -1;

constexpr const char* kNoOutput = "<--\n   NO OUTPUT\n   ";
constexpr const char* kNoOutputLine = "<--\n   NO OUTPUT\n";

/// The records that one function writes.
struct RecordsOf {
    LogRecord entry(long libid, const std::string& text, Priority priority = Priority::Info) const
    {
        return {.priority = priority, .function = function, .libid = libid, .text = text};
    }

    LogRecord exit(long libid, const std::string& text, CK_RV rv = CKR_OK,
                   Priority priority = Priority::Info) const
    {
        LogRecord record = entry(libid, text, priority);
        record.rv = rv;
        return record;
    }

    std::string function;
};

/// A test that runs twice: with both logs off, and with both on.
class CallTest : public ModuleTest, public testing::WithParamInterface<bool> {
public:
    static std::string nameOf(const testing::TestParamInfo<bool>& run)
    {
        return run.param ? "On" : "Off";
    }

protected:
    void SetUp() override
    {
        if (tracing()) {
            trace.enable();
            cardLog.enable();
        }
    }

    static bool tracing() { return GetParam(); }

    /// The log holds exactly these records, or nothing when it is off. Empties it.
    static void expectRecords(const Log& log, const std::vector<LogRecord>& expected)
    {
        std::vector<LogRecord> found = normalised(log.records());
        for (LogRecord& record : found) {
            record.timed = false;
        }
        EXPECT_THAT(found, testing::ElementsAreArray(tracing() ? expected : decltype(found){}));
        log.clear();
    }

    CK_RV sessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info = nullptr)
    {
        CK_SESSION_INFO unused{};
        return p11()->C_GetSessionInfo(session, info != nullptr ? info : &unused);
    }

    static void setVersion(ScriptedToken& token, CK_VERSION version)
    {
        token.editReader([&](Reader& reader) { reader.cryptokiVersion = version; });
    }
};

} // namespace torvik::test
