// What the module costs. Each ratio comes from alternating short batches of the two things
// compared, so that a change in the machine's speed during the run touches both alike.

#include "support/ChildProcess.h"
#include "support/ModuleTest.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <list>
#include <new>

#include <sys/sem.h>

namespace torvik::test {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

/// Counts operator new, through which all of the module's own allocations go.
std::size_t g_allocations;

/// An application with the module loaded, in a sandbox of its own.
class Application final : Sandbox, public ModuleTest {
public:
    ~Application() override { TearDown(); }

private:
    void TestBody() override {}
};

/// The newest of `count` sessions and objects on the idle token.
struct IdleCall {
    IdleCall(Application& application, std::int64_t count)
    {
        application.start();
        signInit = application.p11()->C_SignInit;
        for (std::int64_t i = 0; i < count; ++i) {
            session = application.openSession();
            key = application.createObject(session, {{CKA_CLASS, CKO_PRIVATE_KEY}});
        }
    }

    CK_RV operator()() { return signInit(session, &mechanism, key); }

    CK_C_SignInit signInit = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
};

/// What no routed call can do without: a semaphore round trip and two symbol lookups.
class Floor {
public:
    Floor() { add(1); }
    ~Floor()
    {
        semctl(m_semaphore, 0, IPC_RMID);
        dlclose(m_library);
    }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    CK_RV operator()() const
    {
        add(-1);
        benchmark::DoNotOptimize(dlsym(m_library, "_C_SignInit"));
        const CK_RV rv =
            reinterpret_cast<CK_C_SignInit>(dlsym(m_library, "C_SignInit"))(1, nullptr, 1);
        add(1);
        return rv;
    }

private:
    void add(short amount) const
    {
        sembuf operation{0, amount, SEM_UNDO};
        semop(m_semaphore, &operation, 1);
    }

    int m_semaphore = semget(IPC_PRIVATE, 1, 0600);
    void* m_library = dlopen(TORVIK_IDLE_TOKEN_PATH, RTLD_NOW);
};

template <typename Work>
Seconds timeOf(int repeats, Work& work)
{
    const auto start = Clock::now();
    for (int i = 0; i < repeats; ++i) {
        if (const CK_RV rv = work(); rv != CKR_OK) {
            requireOk(rv, "the measured call");
        }
    }
    return Clock::now() - start;
}

/// Reports the time of one `measured`, that of one `baseline`, and their ratio.
template <typename Measured, typename Baseline>
void compare(benchmark::State& state, int batch, Measured measured, Baseline&& baseline)
{
    Seconds measuredTime{};
    Seconds baselineTime{};
    std::size_t allocations = 0;
    while (state.KeepRunningBatch(batch)) {
        baselineTime += timeOf(batch, baseline);
        const std::size_t before = g_allocations;
        const Seconds time = timeOf(batch, measured);
        allocations += g_allocations - before;
        measuredTime += time;
        state.SetIterationTime(time.count());
    }
    using benchmark::Counter;
    state.counters["baseline_s"] = Counter(baselineTime.count(), Counter::kAvgIterations);
    state.counters["ratio"] = measuredTime / baselineTime;
    state.counters["allocations"] =
        Counter(static_cast<double>(allocations), Counter::kAvgIterations);
}

void routedCall(benchmark::State& state)
{
    Application application;
    application.addLibrary(TORVIK_IDLE_TOKEN_PATH);
    const IdleCall call(application, state.range(0));
    compare(state, 1000, call, Floor());
}
BENCHMARK(routedCall)->ArgName("handles")->Arg(1)->Arg(255)->UseManualTime();

void tracedCall(benchmark::State& state)
{
    Application application;
    application.addLibrary(TORVIK_IDLE_TOKEN_PATH);
    application.trace.enable();
    const IdleCall call(application, 1);
    compare(state, 100, call, Floor());
}
BENCHMARK(tracedCall)->UseManualTime();

/// One RSA-2048 signature with a key of its own, made through that function list.
auto rsaSigner(const Module& p11, CK_SESSION_HANDLE session)
{
    Template publicPart{{CKA_MODULUS_BITS, 2048UL}, {CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1}}};
    Template privatePart{{CKA_SIGN, true}};
    CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE key = 0;
    requireOk(p11->C_GenerateKeyPair(session, &generate, publicPart.data(), publicPart.size(),
                                     privatePart.data(), privatePart.size(), &publicKey, &key),
              "C_GenerateKeyPair");
    return [&p11, session, key] {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE data[32]{};
        CK_BYTE signature[256];
        CK_ULONG length = sizeof signature;
        const CK_RV rv = p11->C_SignInit(session, &mechanism, key);
        return rv != CKR_OK ? rv : p11->C_Sign(session, data, sizeof data, signature, &length);
    };
}

void rsaSignature(benchmark::State& state)
{
    Application application;
    const std::filesystem::path softHsm = setUpSoftHsm();
    application.addLibrary(softHsm);
    application.start();
    const CK_SESSION_HANDLE session = application.openSession(application.slotOf(kSoftHsmLabel));
    application.login(session);

    // The module has initialised this same instance of SoftHSM and logged in to it.
    const Module direct(RTLD_LOCAL, softHsm);
    CK_SLOT_ID slots[2];
    CK_ULONG count = std::size(slots);
    CK_SESSION_HANDLE directSession = 0;
    requireOk(direct->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList");
    requireOk(direct->C_OpenSession(slots[0], kReadWrite, nullptr, nullptr, &directSession),
              "C_OpenSession");
    compare(state, 1, rsaSigner(application.p11(), session), rsaSigner(direct, directSession));
    state.counters.erase("allocations"); // They are SoftHSM's.
}
BENCHMARK(rsaSignature)->UseManualTime()->MinTime(2)->Unit(benchmark::kMicrosecond);

void competingProcesses(benchmark::State& state)
{
    constexpr int kCallsEach = 50'000;
    Application application;
    application.addLibrary(TORVIK_IDLE_TOKEN_PATH);
    IdleCall call(application, 1);
    for ([[maybe_unused]] auto iteration : state) {
        std::list<ChildProcess> processes;
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            processes.emplace_back([&] {
                timeOf(kCallsEach, call);
                return 0;
            });
        }
        for (ChildProcess& process : processes) {
            if (process.wait() != 0) {
                state.SkipWithError("a process failed");
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * kCallsEach);
}
BENCHMARK(competingProcesses)
    ->ArgName("processes")
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace torvik::test

[[gnu::noinline]] void* operator new(std::size_t size)
{
    ++torvik::test::g_allocations;
    if (void* block = std::malloc(size)) {
        return block;
    }
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* block) noexcept
{
    std::free(block);
}

[[gnu::noinline]] void operator delete(void* block, std::size_t /*size*/) noexcept
{
    std::free(block);
}

BENCHMARK_MAIN();
