// What happens when a process loads the module, forks with it and lets it go.

#include "support/ModuleTest.h"

#include <cstddef>
#include <cstdlib>

#include <elf.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace torvik::test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

constexpr const char* kStarting = "Starting of PKCS#11 v2.01 Router";
constexpr const char* kEnding = "Ending of PKCS#11 Router";

/// Far longer than a load or a thousand calls take, even under the sanitizers.
constexpr std::chrono::seconds kPatience{10};

class Loading : public ModuleTest {
protected:
    template <class Type>
    Type exported(const char* name)
    {
        return *p11().symbol<Type>(name);
    }

    /// Takes the multi-thread semaphore and the cross-process lock, and keeps both.
    void holdEverything()
    {
        set("MultiThreading", 1);
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        start(&args);
        CK_MECHANISM digest{CKM_SHA256, nullptr, 0};
        requireOk(p11()->C_DigestInit(openSession(), &digest), "C_DigestInit");
        requireOk(p11().C_NRV_LockUnlock(NRV_PKCS_LOCK, 0), "C_NRV_LockUnlock");
    }

    ScriptedToken& token = addToken();
};

/// Another process that has the module loaded for as long as this object lives.
class OtherUser {
public:
    explicit OtherUser(const Event* go = nullptr)
        : m_process([this, go] {
              if (go != nullptr && !go->wait()) {
                  return 0;
              }
              const Module module;
              m_loaded.raise();
              return m_leave.wait() ? static_cast<int>(*module.symbol<CK_ULONG>("ulCurrentApp"))
                                    : 0;
          })
    {
    }

    [[nodiscard]] bool hasLoaded() const { return m_loaded.wait(); }
    void dismiss() const { m_leave.raise(); }

    /// Waits for its end, which gives its instance number.
    int number() { return m_process.wait(); }

private:
    Event m_loaded;
    Event m_leave;
    ChildProcess m_process;
};

TEST_F(Loading, SettingsAreReadOnceAtLoad)
{
    const auto settings = [&] {
        const char* issuer = exported<const char*>("g_szZrIssuerCN");
        return std::tuple(
            exported<bool>("g_bCheckModulusBits"), exported<bool>("g_bHackInitializeCounter"),
            exported<bool>("g_bEnableZrDefaultCert"), exported<bool>("g_bEnableTransientRules"),
            exported<std::uint32_t>("g_dwTransientRulesState"),
            std::string(issuer != nullptr ? issuer : "(null)"));
    };
    const auto configure = [&](int flags, int transientRules, const std::string& issuer) {
        for (const char* key : {"CheckModulusBits", "HackInitializeCounter", "ZRDefaultCert"}) {
            set(key, flags);
        }
        set("TransientRules", transientRules);
        set("ZRIssuerCN", issuer);
    };
    std::filesystem::remove(Sandbox::configRoot() / "Multiplexer");
    load();
    configure(2, 6, "");
    start();
    EXPECT_THAT(settings(), testing::FieldsAre(true, false, false, false, 0, "(null)"));

    unload();
    EXPECT_THAT(settings(), testing::FieldsAre(false, false, false, false, 6, ""));

    unload();
    configure(1, 7, "Issuing CA");
    EXPECT_THAT(settings(), testing::FieldsAre(true, true, true, true, 7, "Issuing CA"));
}

TEST_F(Loading, OnlyTheFirstAndTheLastInstanceAnnounceTheRouter)
{
    trace.enable();
    OtherUser other;
    ASSERT_TRUE(other.hasLoaded());
    EXPECT_THAT(trace.text(), HasSubstr(kStarting));

    trace.clear();
    EXPECT_EQ(exported<CK_ULONG>("ulCurrentApp"), 2U);
    other.dismiss();
    EXPECT_EQ(other.number(), 1);
    EXPECT_THAT(trace.text(),
                testing::AllOf(HasSubstr("DYNAMIC LOADING"), Not(HasSubstr(kStarting)),
                               HasSubstr("Total library loading time"), Not(HasSubstr(kEnding))));

    unload();
    EXPECT_THAT(trace.text(), HasSubstr(kEnding));
    EXPECT_FALSE(lockSegment());
}

TEST_F(Loading, ProcessesThatLoadAtTheSameMomentAreAllCounted)
{
    constexpr unsigned kProcesses = 6;
    for (int round = 0; round < 10; ++round) {
        const Event go;
        std::list<OtherUser> users;
        while (users.size() < kProcesses) {
            users.emplace_back(&go);
        }
        std::ranges::for_each(users, [&](const OtherUser&) { go.raise(); });
        ASSERT_TRUE(std::ranges::all_of(users, &OtherUser::hasLoaded));
        EXPECT_EQ(lockSegment().value().loadCounter, kProcesses);
        EXPECT_EQ(kTrackerSemaphore.value(), 1);

        std::ranges::for_each(users, &OtherUser::dismiss);
        std::vector<int> numbers;
        std::ranges::transform(users, std::back_inserter(numbers), &OtherUser::number);
        EXPECT_THAT(numbers, testing::UnorderedElementsAre(1, 2, 3, 4, 5, 6));
        EXPECT_FALSE(lockSegment());
    }
}

TEST_F(Loading, WithoutAUsableSegmentTheModuleRefusesToInitialize)
{
    trace.enable({Priority::Critical});
    writeFile(kLockSegmentPath, "too small");
    load();
    EXPECT_THAT(trace.all(),
                testing::ElementsAre(LogRecord{LogRecord::Kind::Plain, Priority::Critical,
                                               "_init_Ruva2Std", -1, "SYS_shm_get"}));
    EXPECT_EQ(p11()->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    EXPECT_THAT(trace.results(), testing::ElementsAre(CKR_GENERAL_ERROR));
    EXPECT_EQ(p11()->C_GetInfo(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(kTrackerSemaphore.value(), -1);
    std::filesystem::remove(kLockSegmentPath);
}

TEST_F(Loading, ClosingTheModuleLeavesNothingOfItInTheProcess)
{
    const auto descriptors = [] {
        return std::ranges::distance(std::filesystem::directory_iterator("/proc/self/fd"));
    };
    const auto before = descriptors();
    trace.enable();
    token.throwAt("C_Logout");
    start();
    EXPECT_EQ(p11()->C_Logout(openSession()), CKR_FUNCTION_FAILED);
    unload();

    const std::string maps = readFile("/proc/self/maps");
    EXPECT_THAT(maps, HasSubstr("libc.so"));
    EXPECT_THAT(maps, Not(HasSubstr(Module::builtPath().filename())));
    EXPECT_THAT(maps, Not(HasSubstr(kLockSegmentPath)));
    EXPECT_FALSE(token.isLoaded());
    EXPECT_EQ(descriptors(), before);
    // Neither a fork handler nor an exit handler may point into the unmapped code.
    EXPECT_EQ(ChildProcess([]() -> int { std::exit(0); }).wait(), 0);
    EXPECT_EQ(p11()->C_GetInfo(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(Loading, ClosingTheModuleGivesBackWhatTheProcessHolds)
{
    OtherUser other;
    ASSERT_TRUE(other.hasLoaded());
    holdEverything();
    unload();

    for (const Semaphore& semaphore : {kMultiThreadSemaphore, kRulesSemaphore, kTrackerSemaphore}) {
        EXPECT_EQ(semaphore.value(), 1) << semaphore.name;
    }
    EXPECT_THAT(lockSegment().value(), testing::FieldsAre(1, 1, 0));
    other.dismiss();
    other.number();
}

TEST_F(Loading, AForkedChildThatExitsLeavesItsParentsCountAndLocksAlone)
{
    holdEverything();
    // The system takes back at exit whatever the child released, so it must be seen before that.
    const auto closeModule = [&] {
        unload();
        return kMultiThreadSemaphore.value() + kRulesSemaphore.value() + kTrackerSemaphore.value();
    };
    EXPECT_EQ(ChildProcess(closeModule).wait(), 0);
    EXPECT_EQ(ChildProcess([]() -> int { std::exit(0); }).wait(), 0);
    EXPECT_THAT(lockSegment().value(), testing::FieldsAre(1, 1, 1));
    EXPECT_EQ(p11().C_NRV_LockUnlock(NRV_PKCS_UNLOCK, 0), CKR_OK);
}

TEST_F(Loading, AChildForkedDuringACallCanUseTheModule)
{
    start();
    const Gate& gate = token.block({"C_GetTokenInfo", 1});
    const auto getTokenInfo = [&] {
        CK_TOKEN_INFO info;
        return static_cast<int>(p11()->C_GetTokenInfo(1, &info));
    };
    std::thread caller(getTokenInfo);
    EXPECT_TRUE(gate.reached());
    ChildProcess child(getTokenInfo);
    EXPECT_TRUE(kTrackerSemaphore.awaitWaiters());
    gate.open();
    caller.join();
    EXPECT_EQ(child.wait(), 0);
}

/// Has `last` run at exit after the module's unload work, provided that it is not yet loaded, and
/// makes its result the exit status.
void afterUnloading(std::function<int()> last)
{
    static const std::function<int()>* body;
    body = new std::function(std::move(last));
    std::atexit([] { std::_Exit((*body)()); });
}

TEST_F(Loading, ExitLeavesARunningCallWhatItNeedsAndRefusesNewOnes)
{
    trace.enable();
    ChildProcess process([&]() -> int {
        const Gate& gate = token.block("C_GetTokenInfo");
        CK_RV running = CKR_CANCEL;
        CK_RV waiting = CKR_CANCEL;
        std::vector<std::thread> threads;
        afterUnloading([&] {
            gate.open();
            std::ranges::for_each(threads, &std::thread::join);
            EXPECT_EQ(running, CKR_OK);
            EXPECT_EQ(waiting, CKR_FUNCTION_FAILED);

            forget();
            EXPECT_EQ(p11()->C_GetInfo(nullptr), CKR_FUNCTION_FAILED);
            EXPECT_EQ(p11()->C_Finalize(nullptr), CKR_FUNCTION_FAILED);
            EXPECT_THAT(trace.text(), IsEmpty());
            std::fflush(nullptr);
            return HasFailure() ? 1 : 0;
        });
        start();
        CK_TOKEN_INFO info;
        threads.emplace_back([&] { running = p11()->C_GetTokenInfo(1, &info); });
        EXPECT_TRUE(gate.reached());
        threads.emplace_back([&] { waiting = p11()->C_GetInfo(nullptr); });
        EXPECT_TRUE(kTrackerSemaphore.awaitWaiters());
        std::exit(2);
    });
    EXPECT_EQ(process.wait(), 0);
    EXPECT_FALSE(lockSegment());
}

TEST_F(Loading, ExitGivesAStuckBlockingWaitFiveRoundsToStop)
{
    trace.enable({Priority::Info});
    ChildProcess process([&]() -> int {
        const Gate& gate = token.block("C_WaitForSlotEvent");
        afterUnloading([] { return 0; });
        start();
        CK_SLOT_ID slot = 0;
        std::thread([&] { p11()->C_WaitForSlotEvent(0, &slot, nullptr); }).detach();
        std::exit(gate.reached() ? 2 : 3);
    });
    EXPECT_EQ(process.wait(), 0);

    std::vector<std::string> expected(5, "DLLMAIN: waiting C_WaitForSlotEvent to be stopped !!!");
    expected.insert(expected.begin(), "DLLMain DLL_PROCESS_DETACH BEGIN");
    expected.emplace_back("DLLMAIN: C_WaitForSlotEvent never stopped !!!");
    std::vector<std::string> written;
    for (const LogRecord& record : trace.all()) {
        if (record.function == "_fini_Ruva2Ep") {
            written.push_back(record.text);
        }
    }
    EXPECT_EQ(written, expected);
    EXPECT_THAT(trace.text(), HasSubstr(kEnding));
}

/// What C_GetSlotList answers in a process whose own configuration names just this library.
std::optional<int> listedElsewhere(const std::filesystem::path& library)
{
    const std::filesystem::path root = Sandbox::folder() / "elsewhere";
    writeFile(root / "Multiplexer", "RouterLibs: " + library.string() + "\n");
    ChildProcess lister([&] {
        setenv("QM_PATH", root.c_str(), 1);
        const Module module;
        CK_ULONG count = 0;
        requireOk(module->C_Initialize(nullptr), "C_Initialize");
        return static_cast<int>(module->C_GetSlotList(CK_FALSE, nullptr, &count));
    });
    return lister.wait(kPatience);
}

TEST_F(Loading, ANodeOrLibraryThatIsNoRegularFileCountsAsAbsent)
{
    // Without its own node the module has no library to load. Without the libraries in the entries
    // it still has the token's. The loader looks for a name without '/' first in the folders of
    // LD_LIBRARY_PATH as the program began with it, so the host must start afresh. Given the name,
    // it would look in subfolders of each for the processor before the folder itself.
    const std::filesystem::path entry = Sandbox::folder() / "library.so";
    const std::filesystem::path folder = Sandbox::folder() / "libraries";
    const std::filesystem::path named = folder / "libnamed.so";
    addLibrary(entry);
    addLibrary(named.filename());
    const std::filesystem::path root = Sandbox::configRoot();
    const struct {
        std::filesystem::path path;
        Unending kind;
        int listed;
        bool traced;
        bool namedLoads; ///< A library libnamed.so lies in the folder, and must be loaded.
    } cases[] = {
        {root / "Multiplexer", Unending::Fifo, CKR_GENERAL_ERROR, true, false},
        {root / "Multiplexer", Unending::Zeros, CKR_GENERAL_ERROR, true, false},
        {root / "LOG/conf", Unending::Fifo, CKR_OK, false, false},
        {entry, Unending::Fifo, CKR_OK, true, false},
        {entry, Unending::Zeros, CKR_OK, true, false},
        {named, Unending::Fifo, CKR_OK, true, false},
        {folder / "glibc-hwcaps/x86-64-v3/libnamed.so", Unending::Fifo, CKR_OK, true, true},
        {folder / "tls/libnamed.so", Unending::Fifo, CKR_OK, true, true},
    };
    trace.enable();
    for (const auto& [path, kind, listed, traced, namedLoads] : cases) {
        const bool existed = std::filesystem::exists(path);
        const std::string content = readFile(path);
        makeUnending(path, kind);
        if (namedLoads) {
            std::filesystem::copy_file(token.path(), named);
        }
        trace.clear();
        ChildProcess loader([&] {
            setenv("LD_LIBRARY_PATH", folder.c_str(), 1);
            return execl(TORVIK_LISTING_HOST, "listing_host", Module::builtPath().c_str(), nullptr);
        });
        EXPECT_EQ(loader.wait(kPatience), listed) << path << " as " << kind;
        // Had the loader stopped in a call, it would hold up every other process.
        EXPECT_EQ(listedElsewhere(token.path()), CKR_OK) << path << " as " << kind;
        EXPECT_EQ(trace.text().empty(), !traced) << path << " as " << kind;
        // The list of the libraries that the host leaves loaded as it ends.
        EXPECT_EQ(trace.text().find("- libnamed.so\n") != std::string::npos, namedLoads)
            << path << " as " << kind;
        std::filesystem::remove(path);
        std::filesystem::remove(named);
        if (existed) {
            writeFile(path, content);
        }
    }
}

TEST_F(Loading, ANameWithoutSlashPassesOverALibraryForAnotherProcessor)
{
    // As the loader does, which finds the library in a later folder.
    const std::filesystem::path other = Sandbox::folder() / "other";
    const std::filesystem::path folder = Sandbox::folder() / "libraries";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(token.path(), folder / "libnamed.so");
    set("RouterLibs", "libnamed.so");
    const std::pair<const char*, std::function<void(std::string&)>> kinds[] = {
        {"of the other word size", [](std::string& image) { image[EI_CLASS] = ELFCLASS32; }},
        {"for another machine",
         [](std::string& image) { image[offsetof(Elf64_Ehdr, e_machine)]++; }},
    };
    for (const auto& [kind, change] : kinds) {
        std::string image = readFile(token.path());
        change(image);
        writeFile(other / "libnamed.so", image);
        ChildProcess loader([&] {
            setenv("LD_LIBRARY_PATH", (other.string() + ":" + folder.string()).c_str(), 1);
            return execl(TORVIK_LISTING_HOST, "listing_host", Module::builtPath().c_str(), nullptr);
        });
        EXPECT_EQ(loader.wait(kPatience), CKR_OK) << kind;
    }
}

/// Has a host close the descriptors, as a daemon does, and then load the module, initialise it,
/// list the slots and open a session. What it then writes to its standard error must fail, and so
/// reach no file of the module's: the segment keeps its size and its counts.
void expectStandardStreamsLeftClosed(const std::vector<int>& closed, CK_ULONG users,
                                     std::uintmax_t segmentSize)
{
    // Longer than the segment, so that it would show in the segment's size.
    const std::string hostText(16384, '~');
    const Event ready;
    const Event leave;
    ChildProcess host([&] {
        std::ranges::for_each(closed, close);
        const Module module;
        CK_ULONG count = 0;
        CK_SESSION_HANDLE session = 0;
        const bool answered =
            module->C_Initialize(nullptr) == CKR_OK &&
            module->C_GetSlotList(CK_FALSE, nullptr, &count) == CKR_OK &&
            module->C_OpenSession(1, kReadWrite, nullptr, nullptr, &session) == CKR_OK;
        (void)!write(STDERR_FILENO, hostText.data(), hostText.size());
        ready.raise();
        return leave.wait() && answered ? 0 : 1;
    });
    ASSERT_TRUE(ready.wait(kPatience));
    EXPECT_EQ(std::filesystem::file_size(kLockSegmentPath), segmentSize);
    EXPECT_THAT(lockSegment(), testing::Optional(testing::FieldsAre(users, users, 0)));
    const std::filesystem::path descriptors =
        std::filesystem::path("/proc") / std::to_string(host.pid()) / "fd";
    for (const int descriptor : closed) {
        EXPECT_FALSE(std::filesystem::is_symlink(descriptors / std::to_string(descriptor)))
            << descriptor << " is open";
    }
    leave.raise();
    EXPECT_EQ(host.wait(kPatience), 0);
}

TEST_F(Loading, TheModuleKeepsNoDescriptorWhereTheHostsStandardStreamsBelong)
{
    std::uintmax_t segmentSize = 0;
    {
        OtherUser sizer;
        ASSERT_TRUE(sizer.hasLoaded());
        segmentSize = std::filesystem::file_size(kLockSegmentPath);
        sizer.dismiss();
        sizer.number();
    }
    // This names the trace's node; each case then gives it its outputs.
    trace.enable();
    const std::string toFile = "Output.Type.TextFile: 1\nOutput.Location: " + trace.path().string();
    const std::pair<const char*, std::string> traces[] = {
        {"no trace", ""},
        {"a trace on standard error", "Output.Type.StdErr: 1"},
        {"a trace into a file", toFile}};
    const std::vector<int> closedSets[] = {{STDERR_FILENO},
                                           {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
    for (const auto& [traceName, outputs] : traces) {
        writeFile(Sandbox::configRoot() / "LOG/TorvikPkcs11Multiplexer",
                  outputs + "\nLog.Level.INFO: 1\n");
        for (const std::vector<int>& closed : closedSets) {
            // The host either makes the segment or finds it in use.
            for (const bool shared : {false, true}) {
                SCOPED_TRACE(std::string(traceName) + ", " + std::to_string(closed.size()) +
                             " closed" + (shared ? ", a segment in use" : ""));
                std::optional<OtherUser> other;
                if (shared) {
                    ASSERT_TRUE(other.emplace().hasLoaded());
                }
                expectStandardStreamsLeftClosed(closed, shared ? 2 : 1, segmentSize);
                if (other) {
                    other->dismiss();
                    other->number();
                }
            }
        }
    }
}

TEST_F(Loading, ATraceIntoAPipeHoldsUpNoCall)
{
    constexpr int kCalls = 1000;
    trace.enable();
    makeUnending(trace.path(), Unending::Fifo);
    const auto allAnswered = [&](int calls) {
        bool answered = p11()->C_Initialize(nullptr) == CKR_OK;
        for (int i = 0; i < calls && answered; ++i) {
            CK_INFO info{};
            answered = p11()->C_GetInfo(&info) == CKR_OK && info.cryptokiVersion.major == 2;
        }
        return answered ? 0 : 1;
    };
    ChildProcess unread([&] { return allAnswered(1); });
    EXPECT_EQ(unread.wait(kPatience), 0);

    const int reader = open(trace.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ChildProcess filling([&] { return allAnswered(kCalls); });
    EXPECT_EQ(filling.wait(kPatience), 0);
    int queued = 0;
    EXPECT_EQ(ioctl(reader, FIONREAD, &queued), 0);
    // The pipe has filled, to within less than a page.
    EXPECT_GT(queued, fcntl(reader, F_GETPIPE_SZ) - 4096);
    close(reader);
}

} // namespace
} // namespace torvik::test
