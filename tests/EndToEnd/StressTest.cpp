// Many processes and threads at once, while processes are killed and replaced.

#include "support/ModuleTest.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

namespace torvik::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kProcesses = 8;
constexpr std::size_t kThreads = 4;
constexpr std::size_t kMaxKills = 60;

/// A stronger order would show ThreadSanitizer an ordering of threads that the module must give.
constexpr auto kRelaxed = std::memory_order_relaxed;

/// Where a process holds machine-wide locks, and can be made to die with them.
enum class Place { Anywhere, Library, Operation, MainLock, RulesLock, SimpleLock };
constexpr std::array kTraps{Place::Library, Place::Operation, Place::MainLock, Place::RulesLock,
                            Place::SimpleLock};

/// Shared by all processes, which are numbered from 1 as they start.
struct Board {
    using Process = std::atomic<std::size_t>;

    Process atToken;     ///< Who is inside a library, or has locked everyone out of them.
    Process inOperation; ///< Who has an operation open, in MultiThreading mode.
    std::atomic<Place> trap;
    Process trapped;
    std::array<std::atomic<bool>, 1 + kProcesses + kMaxKills> doomed;
    std::array<std::atomic<unsigned>, 1 + kProcesses + kMaxKills> steps;
    std::atomic<bool> faulty;
    std::atomic<bool> closing;
};

/// One process's use of the module. Any fault is told to the board, since the process may be killed
/// before it can end with a status.
class Worker {
public:
    Worker(ModuleTest& test, Board& board, std::size_t number, bool multiThreading)
        : m_test(test), m_board(board), m_number(number), m_multiThreading(multiThreading)
    {
    }

    void watch(ScriptedToken& token)
    {
        token.setRecording(false);
        token.on(kAnyCall, [this, &token](const Call& call) -> std::optional<CK_RV> {
            // The libraries hear of this unlock only after the semaphores have been given back.
            if (call.name == "C_NRV_LockUnlock" && call.argument(0) == NRV_PKCS_SIMPLE_UNLOCK) {
                return std::nullopt;
            }
            CK_RV rv = CKR_OK;
            alone(m_board.atToken, Place::Library, [&] { rv = token.answer(call); });
            return rv;
        });
    }

    int run()
    {
        CK_C_INITIALIZE_ARGS arguments{};
        arguments.flags = CKF_OS_LOCKING_OK;
        requireOk(p11()->C_Initialize(&arguments), "C_Initialize");
        {
            std::array<std::jthread, kThreads> threads;
            for (std::size_t thread = 0; thread < kThreads; ++thread) {
                threads[thread] = std::jthread(&Worker::work, this, thread);
            }
        }
        requireOk(p11()->C_Finalize(nullptr), "C_Finalize");
        m_test.unload();
        return 0;
    }

private:
    const Module& p11() { return m_test.p11(); }

    void check(bool holds, const char* fault)
    {
        if (!holds) {
            std::fprintf(stderr, "process %zu: %s\n", m_number, fault);
            m_board.faulty.store(true, kRelaxed);
        }
    }

    /// Stays here until it is killed, if this is where the trap is set.
    void pass(Place place)
    {
        if (m_board.trap.compare_exchange_strong(place, Place::Anywhere, kRelaxed)) {
            m_board.trapped.store(m_number, kRelaxed);
            for (;;) {
                pause();
            }
        }
    }

    /// Runs `body` where the module must let nobody else in. Only the killed leave no room behind.
    void alone(
        Board::Process& room, Place place, const std::function<void()>& body = [] {})
    {
        const std::size_t other = room.exchange(m_number, kRelaxed);
        check(other == 0 || (other != m_number && m_board.doomed[other].load(kRelaxed)),
              &room == &m_board.atToken ? "two calls at a token" : "two operations open");
        pass(place);
        body();
        room.store(0, kRelaxed);
    }

    void work(std::size_t thread)
    try {
        for (std::size_t round = 0; !m_board.closing.load(kRelaxed); ++round) {
            const std::string unique = testing::PrintToString(std::tuple(m_number, thread, round));
            const CK_SLOT_ID slot = 1 + (thread + round) % 2;
            const CK_SESSION_HANDLE session = m_test.openSession(slot);
            const CK_OBJECT_HANDLE key = makeKey(session, unique);
            sign(session, key, bytesOf(unique));
            encrypt(session, key, bytesOf(unique));
            askAbout(slot, session);
            requireOk(p11()->C_DestroyObject(session, key), "C_DestroyObject");
            // Closing the session must end this operation.
            CK_MECHANISM digest{CKM_SHA256, nullptr, 0};
            requireOk(p11()->C_DigestInit(session, &digest), "C_DigestInit");
            requireOk(p11()->C_CloseSession(session), "C_CloseSession");
            // The locks belong to the process, so any thread's unlock would end another's lock.
            if (thread == 0) {
                lockAndUnlock();
            }
            m_board.steps[m_number].fetch_add(1, kRelaxed);
        }
    } catch (const std::exception& error) {
        check(false, error.what());
    }

    CK_OBJECT_HANDLE makeKey(CK_SESSION_HANDLE session, const std::string& label)
    {
        const Attribute labelled{CKA_LABEL, label};
        const auto key = m_test.createObject(session, {{CKA_CLASS, CKO_SECRET_KEY}, labelled});
        check(m_test.findObject(session, {labelled}) == key, "found another key");
        check(m_test.readAttribute(session, key, CKA_LABEL) == labelled, "read another key");
        return key;
    }

    void sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, Bytes data)
    {
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        CK_ULONG length = 0;
        requireOk(p11()->C_SignInit(session, &mechanism, key), "C_SignInit");
        requireOk(p11()->C_SignUpdate(session, data.data(), data.size()), "C_SignUpdate");
        requireOk(p11()->C_SignFinal(session, nullptr, &length), "C_SignFinal");
        if (m_multiThreading) {
            alone(m_board.inOperation, Place::Operation);
        } else {
            pass(Place::Operation);
        }
        Bytes signature(length);
        requireOk(p11()->C_SignFinal(session, signature.data(), &length), "C_SignFinal");
        check(signature == toyDigest(data), "a wrong signature");
    }

    void encrypt(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, Bytes data)
    {
        CK_MECHANISM mechanism{CKM_AES_ECB, nullptr, 0};
        Bytes encrypted(data.size());
        CK_ULONG length = encrypted.size();
        requireOk(p11()->C_EncryptInit(session, &mechanism, key), "C_EncryptInit");
        requireOk(p11()->C_Encrypt(session, data.data(), data.size(), encrypted.data(), &length),
                  "C_Encrypt");
        check(encrypted == toyCipher(data), "a wrong ciphertext");
    }

    /// The calls that read or rebuild the tables which all threads share.
    void askAbout(CK_SLOT_ID slot, CK_SESSION_HANDLE session)
    {
        CK_INFO info{};
        CK_SESSION_INFO sessionInfo{};
        CK_SLOT_ID event = 0;
        CK_BBOOL updateDefault = CK_TRUE;
        requireOk(p11()->C_GetInfo(&info), "C_GetInfo");
        check(m_test.slotOf("token" + std::to_string(slot)) == slot, "a token in another slot");
        requireOk(p11()->C_GetSessionInfo(session, &sessionInfo), "C_GetSessionInfo");
        check(sessionInfo.slotID == slot, "a session in another slot");
        check(p11()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr) == CKR_NO_EVENT,
              "a slot event");
        requireOk(
            p11().C_NRV_SetSpecificParam(session, NRV_PARAM_REBUILD_CONTAINERS, 1, &updateDefault),
            "C_NRV_SetSpecificParam");
    }

    void lockAndUnlock()
    {
        if (lock(NRV_PKCS_LOCK)) {
            alone(m_board.atToken, Place::MainLock);
            requireOk(p11().C_NRV_LockUnlock(NRV_PKCS_UNLOCK, 0), "the unlock");
        }
        if (lock(NRV_PKCS_LOCK_RULES)) {
            pass(Place::RulesLock);
            requireOk(p11().C_NRV_LockUnlock(NRV_PKCS_UNLOCK_RULES, 0), "the rules unlock");
        }
        if (lock(NRV_PKCS_SIMPLE_LOCK)) {
            alone(m_board.atToken, Place::SimpleLock);
            requireOk(p11().C_NRV_LockUnlock(NRV_PKCS_SIMPLE_UNLOCK, 0), "the simple unlock");
        }
    }

    /// False when another process has the main lock. An unlock then waits for a holder that lives,
    /// and clears up after one that died.
    bool lock(CK_FLAGS flags)
    {
        const CK_RV rv = p11().C_NRV_LockUnlock(flags, 0);
        if (rv != CKR_MUTEX_NOT_LOCKED) {
            requireOk(rv, "a lock");
            return true;
        }
        const CK_RV cleared = p11().C_NRV_LockUnlock(NRV_PKCS_UNLOCK, 0);
        check(cleared == CKR_OK || cleared == CKR_FUNCTION_FAILED, "a stranger's unlock failed");
        return false;
    }

    ModuleTest& m_test;
    Board& m_board;
    std::size_t m_number;
    bool m_multiThreading;
};

/// The parameters are MultiThreading mode and the trace.
class Stress : public ModuleTest, public testing::WithParamInterface<std::tuple<bool, bool>> {
protected:
    Stress()
    {
        set("MultiThreading", multiThreading() ? 1 : 0);
        if (std::get<1>(GetParam())) {
            trace.enable();
        }
    }
    ~Stress() override { munmap(&board, sizeof board); }

    static bool multiThreading() { return std::get<0>(GetParam()); }

    void startProcess()
    {
        const std::size_t number = ++m_started;
        processes.try_emplace(number, [&] {
            Worker worker(*this, board, number, multiThreading());
            for (ScriptedToken* token : m_tokens) {
                worker.watch(*token);
            }
            return worker.run();
        });
    }

    /// Waits for the condition, but not once a fault has been seen.
    bool reach(const std::function<bool()>& condition) const
    {
        return eventually([&] { return board.faulty || condition(); }) && !board.faulty;
    }

    bool allGetOn() const
    {
        return std::ranges::all_of(processes, [&](const auto& process) {
            const std::atomic<unsigned>& steps = board.steps[process.first];
            return reach([&, before = steps.load()] { return steps > before; });
        });
    }

    /// After a random while, the number of a process that is at that place; 0 when none comes.
    std::size_t catchAt(Place place)
    {
        std::this_thread::sleep_for(m_random() % 80 * 1ms);
        if (place == Place::Anywhere) {
            return std::next(processes.begin(), static_cast<int>(m_random() % kProcesses))->first;
        }
        board.trap = place;
        return reach([&] { return board.trapped != 0; }) ? board.trapped.exchange(0) : 0;
    }

    Board& board = *new (mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0)) Board{};
    std::map<std::size_t, ChildProcess> processes;

private:
    std::array<ScriptedToken*, 2> m_tokens{&addToken(), &addToken()};
    std::size_t m_started = 0;
    std::minstd_rand m_random{std::random_device()()};
};

TEST_P(Stress, CallsStayApartAndRightWhileProcessesAreKilled)
{
    while (processes.size() < kProcesses) {
        startProcess();
    }
    ASSERT_TRUE(allGetOn());

    // A slow machine kills fewer, but at least one at each trap.
    const auto enough = std::chrono::steady_clock::now() + 5s;
    for (std::size_t kill = 0; kill < kMaxKills; ++kill) {
        if (kill >= 2 * kTraps.size() && std::chrono::steady_clock::now() > enough) {
            break;
        }
        const std::size_t victim =
            catchAt(kill % 2 == 0 ? Place::Anywhere : kTraps[kill / 2 % kTraps.size()]);
        ASSERT_NE(victim, 0U) << "at kill " << kill;
        board.doomed[victim] = true;
        processes.at(victim).kill();
        ASSERT_EQ(processes.at(victim).wait(), 128 + SIGKILL) << "it had ended by itself";
        processes.erase(victim);
        startProcess();
    }

    ASSERT_TRUE(allGetOn());
    board.closing = true;
    for (auto& [number, process] : processes) {
        EXPECT_EQ(process.wait(), 0) << "process " << number;
    }
    EXPECT_FALSE(board.faulty);
    // TearDown finds each semaphore at exactly 1.
}

INSTANTIATE_TEST_SUITE_P(, Stress, testing::Combine(testing::Bool(), testing::Bool()),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param) ? "MultiThreading"
                                                                        : "Plain") +
                                    (std::get<1>(test.param) ? "Traced" : "");
                         });

} // namespace
} // namespace torvik::test
