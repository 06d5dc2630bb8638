#include "Multiplexer/Core/Ruva2Std.h"

#include "Multiplexer/Core/CriticalSections.h"
#include "Multiplexer/Core/ModuleState.h"
#include "Multiplexer/Trace/pk2logwrap.h"
#include "Platform/ConfigFile/ConfigFile.h"
#include "Platform/ShareMemory/ShareMemory.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

std::int32_t _init_Ruva2Std_status = 1; // NOLINT(bugprone-reserved-identifier)
std::uint8_t* RUVA2STD_shm;

bool g_bCheckModulusBits = true;
bool g_bHackInitializeCounter;
std::uint32_t g_dwTransientRulesState;
bool g_bEnableTransientRules;
bool g_bEnableZrDefaultCert;
char* g_szZrIssuerCN;

namespace torvik {
namespace {

constexpr const char* kSegmentName = ".nrv.multiplexer.lock.status";

struct Segment {
    std::uint32_t instances;
    LockStatus lockStatus;
    std::uint8_t reserved[3];
};
static_assert(sizeof(Segment) == 8);

// The bits of "TransientRules". The others count only with the first.
constexpr std::uint32_t kTransientRules = 1;
constexpr std::uint32_t kRebuildAfterSetPin = 2;
constexpr std::uint32_t kTokenMode = 4;

SysShmHandle* MultiplexerShm;

Segment& segment()
{
    return *reinterpret_cast<Segment*>(RUVA2STD_shm);
}

/// A new segment is all zero already. Zeroing it again could wipe out the count of a process that
/// attached in between.
SysShmHandle* attachOrCreate()
{
    using Clock = std::chrono::steady_clock;
    // An attempt fails when another process creates or removes the segment at the same moment.
    // One that is stopped in the middle of that makes each attempt slow, hence the deadline.
    constexpr int kAttempts = 100;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    for (int attempt = 0; attempt < kAttempts && Clock::now() < deadline; ++attempt) {
        SysShmHandle* handle = SYS_shm_exist(kSegmentName) == 1
                                   ? SYS_shm_get(kSegmentName)
                                   : SYS_shm_create(kSegmentName, sizeof(Segment));
        if (handle != nullptr) {
            return handle;
        }
    }
    return nullptr;
}

void readSettings()
{
    ConfigNode node(kConfigNode);
    g_bCheckModulusBits = node.integer("CheckModulusBits").value_or(1) == 1;
    g_bHackInitializeCounter = node.integer("HackInitializeCounter") == 1;
    g_dwTransientRulesState =
        static_cast<std::uint32_t>(node.integer("TransientRules").value_or(0));
    g_bEnableTransientRules = (g_dwTransientRulesState & kTransientRules) != 0;
    g_bEnableZrDefaultCert = node.integer("ZRDefaultCert") == 1;
    try {
        if (const auto issuer = node.text("ZRIssuerCN")) {
            g_szZrIssuerCN = strdup(issuer->c_str());
        }
    } catch (const std::bad_alloc&) {
        g_szZrIssuerCN = nullptr;
    }
}

} // namespace

void _init_Ruva2Std() // NOLINT(bugprone-reserved-identifier)
{
    MultiplexerShm = attachOrCreate();
    if (SYS_is_shm_valid(MultiplexerShm) == 0) {
        PKLog1(kLevelCritical, "SYS_shm_get", __FILE__, __LINE__, __func__);
        return;
    }
    RUVA2STD_shm = static_cast<std::uint8_t*>(SYS_shm_open(MultiplexerShm));
    readSettings();
    _init_Ruva2Std_status = 0;
}

void _fini_Ruva2Std() // NOLINT(bugprone-reserved-identifier)
{
    const CThreadLocker lock(g_globalCriticalSection);
    RUVA2STD_shm = nullptr;
    SYS_shm_delete(std::exchange(MultiplexerShm, nullptr));
    if (!ActiveCall::anyRunning()) {
        std::free(std::exchange(g_szZrIssuerCN, nullptr));
    }
}

bool rebuildsAfterSetPin()
{
    return g_bEnableTransientRules && (g_dwTransientRulesState & kRebuildAfterSetPin) != 0;
}

bool isTokenMode()
{
    return g_bEnableTransientRules && (g_dwTransientRulesState & kTokenMode) != 0;
}

std::uint32_t countInstance()
{
    return ++std::atomic_ref(segment().instances);
}

std::uint32_t uncountInstance()
{
    return std::atomic_ref(segment().instances)--;
}

LockStatus lockStatus()
{
    const CThreadLocker lock(g_globalCriticalSection);
    return RUVA2STD_shm != nullptr ? std::atomic_ref(segment().lockStatus).load()
                                   : LockStatus::Free;
}

void setLockStatus(LockStatus status)
{
    const CThreadLocker lock(g_globalCriticalSection);
    if (RUVA2STD_shm != nullptr) {
        std::atomic_ref(segment().lockStatus).store(status);
    }
}

} // namespace torvik
