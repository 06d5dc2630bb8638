// What runs when a process loads the module and when it lets it go.

#include "Multiplexer/Core/BlockingWaits.h"
#include "Multiplexer/Core/CriticalSections.h"
#include "Multiplexer/Core/Libraries.h"
#include "Multiplexer/Core/ModuleState.h"
#include "Multiplexer/Core/MultiThreadLock.h"
#include "Multiplexer/Core/Ruva2Std.h"
#include "Multiplexer/Core/Semaphores.h"
#include "Multiplexer/Trace/CommandTimers.h"

#include <pthread.h>
#include <unistd.h>

namespace torvik {
namespace {

constexpr std::size_t kRuleLength = 75;

/// The process that is counted in the segment; a forked child is not.
pid_t g_countedProcess;

void logLoading(bool firstOnMachine)
{
    TraceText banner;
    if (firstOnMachine) {
        banner.append(
            "\n--------------------------------\nStarting of PKCS#11 v2.01 Router\n--------------------------------\n");
    }
    banner.append("\n").appendRepeated('*', kRuleLength);
    banner.append(
        "\nDYNAMIC LOADING OF PKCS#11 v2.01 LIBRARY: \nCalling DLL Name: \nCalling Module Name: \n");
    banner.appendRepeated('*', kRuleLength).append("\n");
    PKLog2(kLevelInfo, "%s", banner.c_str(), __FILE__, __LINE__, "");
}

void logUnloading(bool lastOnMachine)
{
    TraceText report;
    report.append("\n").appendRepeated('*', kRuleLength);
    report.append(
        "\nDYNAMIC UNLOADING OF PKCS#11 LIBRARY:\nCalling DLL Name: \nCalling Module Name: \n");
    report.appendRepeated('*', kRuleLength).append("\n");
    if (RUVA2STD_shm != nullptr) {
        report.append(
            "\n   Total commands execution time: %ld (s)\n   Total library loading time: %ld (s)\n",
            totalCommandSeconds(), libraryLifetimeSeconds());
    }
    if (lastOnMachine) {
        report.append(
            "--------------------------\nEnding of PKCS#11 Router\n--------------------------\n");
    }
    PKLog2(kLevelInfo, "%s", report.c_str(), __FILE__, __LINE__, "");
}

/// A forked child has one thread and no semaphore, but its memory says otherwise.
void forgetParent()
{
    createCriticalSections();
    forgetSemaphoreHolds();
    forgetMultiThreadHolds();
    BlockingWait::forgetAll();
}

void logUnloadStep(const char* text, SourceSite site = {})
{
    PKLog1(kLevelInfo, text, site.file, site.line, "_fini_Ruva2Ep");
}

void stopBlockingWaits()
{
    constexpr int kRounds = 5;
    constexpr int kRoundMilliseconds = 100;
    g_bContinueWaitSlotEvent = false;
    for (int round = 0; round < kRounds && g_bIsWaitForSlotEventRunning; ++round) {
        logUnloadStep("DLLMAIN: waiting C_WaitForSlotEvent to be stopped !!!");
        SYS_MilliSleep(kRoundMilliseconds);
    }
    if (g_bIsWaitForSlotEventRunning) {
        logUnloadStep("DLLMAIN: C_WaitForSlotEvent never stopped !!!");
    }
}

/// The system gives semaphores back only when the process ends, and this may be a dlclose.
void giveBackLocks()
{
    if (isHoldKept(semaphore_pkcs_tracker)) {
        setLockStatus(LockStatus::Free);
    }
    releaseKeptHolds("_fini_Ruva2Ep");
    endAllOperations();
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
void _init_Ruva2Ep()
{
    if (isSecondCopy()) {
        return;
    }
    log_init();
    if (!createCriticalSections() || pthread_atfork(nullptr, nullptr, forgetParent) != 0) {
        return;
    }
    _init_Ruva2Std();
    if (_init_Ruva2Std_status != 0) {
        return;
    }
    g_countedProcess = getpid();
    ulCurrentApp = countInstance();
    openSharedSemaphores();
    logLoading(ulCurrentApp == 1);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier)
void _fini_Ruva2Ep()
{
    if (isSecondCopy()) {
        return;
    }
    g_bUnloaded = 1;
    logUnloadStep("DLLMain DLL_PROCESS_DETACH BEGIN");
    stopBlockingWaits();
    stamp(tEG);
    giveBackLocks();
    logUnloading(g_countedProcess == getpid() && uncountInstance() == 1);
    _fini_Ruva2Std();

    // A call that is still running means that the process is exiting around it. What the call uses
    // is left for the system to take.
    if (!ActiveCall::anyRunning()) {
        unloadLibraries();
        log_deinit();
        destroyCriticalSections();
    }
}

/// Everything else in the module is constant-initialised and needs no destruction, so no order
/// among static objects matters.
const struct Lifetime {
    Lifetime() { _init_Ruva2Ep(); }
    ~Lifetime() { _fini_Ruva2Ep(); }
} g_lifetime;

} // namespace
} // namespace torvik
