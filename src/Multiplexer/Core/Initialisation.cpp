#include "Multiplexer/Core/Initialisation.h"

#include "Multiplexer/Core/BlockingWaits.h"
#include "Multiplexer/Core/Libraries.h"
#include "Multiplexer/Core/ModuleState.h"
#include "Multiplexer/Core/MultiThreadLock.h"
#include "Multiplexer/Core/Ruva2Std.h"
#include "Multiplexer/Trace/CommandTimers.h"
#include "Multiplexer/Trace/Record.h"
#include "Platform/ConfigFile/ConfigFile.h"

namespace torvik {
namespace {

constexpr const char* kInitialize = "C_Initialize";
constexpr const char* kFinalize = "C_Finalize";

/// The initialisations that C_Finalize must count down before it finalises.
std::atomic<CK_ULONG> ulInitCount;

/// The arguments of the application's first C_Initialize, used under the tracker semaphore.
/// C_Finalize drops them before it has that, so it only clears the pointer.
CK_C_INITIALIZE_ARGS InitArguments;
std::atomic<const CK_C_INITIALIZE_ARGS*> g_pCInitArgsCopy;

CK_RV answer(const char* name, CK_RV rv, SourceSite site = {})
{
    traceResult(name, rv, site);
    return rv;
}

CK_RV finishCommand(const char* name, CK_RV rv, SitedFormat exitText = kNoOutput)
{
    stopCommand();
    trace({name, kNone, rv}, exitText);
    return answer(name, rv, exitText.site);
}

int countCallbacks(const CK_C_INITIALIZE_ARGS& args)
{
    return int{args.CreateMutex != nullptr} + int{args.DestroyMutex != nullptr} +
           int{args.LockMutex != nullptr} + int{args.UnlockMutex != nullptr};
}

constexpr int kAllCallbacks = 4;

bool forbidsThreads(const CK_C_INITIALIZE_ARGS* args)
{
    return args != nullptr && (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) != 0;
}

CK_RV acceptArguments(const CK_C_INITIALIZE_ARGS& args)
{
    if (args.pReserved != nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    if (forbidsThreads(&args)) {
        return CKR_NEED_TO_CREATE_THREADS;
    }
    const int callbacks = countCallbacks(args);
    if (callbacks != 0 && callbacks != kAllCallbacks) {
        return CKR_ARGUMENTS_BAD;
    }
    return args.flags == 0 && callbacks != 0 ? CreateMutexMultiThread(&args) : CKR_OK;
}

CK_RV prepareForLoading(const CK_C_INITIALIZE_ARGS* args)
{
    g_bContinueWaitSlotEvent = false;
    forgetLibraries();
    if (const auto mode = ConfigNode(kConfigNode).integer("MultiThreading")) {
        bIsMultiThreadActivated = *mode == 1;
    }
    return args != nullptr ? acceptArguments(*args) : CKR_OK;
}

CK_RV recordArguments(const CK_C_INITIALIZE_ARGS* args)
{
    if (args != nullptr) {
        InitArguments = *args;
    }
    g_pCInitArgsCopy = args != nullptr ? &InitArguments : nullptr;
    g_bIsInitializedUserSide = true;
    return answer(kInitialize, forbidsThreads(args) ? CKR_NEED_TO_CREATE_THREADS : CKR_OK);
}

CK_RV load(const CK_C_INITIALIZE_ARGS* args)
{
    if (args != nullptr && (args->flags & CKF_OS_LOCKING_OK) != 0) {
        const CK_RV rv = CreateMutexMultiThread(countCallbacks(*args) != 0 ? args : nullptr);
        if (rv != CKR_OK) {
            return finishCommand(kInitialize, rv);
        }
    }
    loadLibraries();
    const CK_RV rv = startLibraries(args);
    if (rv == CKR_GENERAL_ERROR) {
        return finishCommand(kInitialize, rv,
                             "<--\n   NO OUTPUT\n    - No underlying PKCS#11 library available !");
    }
    if (PkcsCount == 0) {
        return finishCommand(kInitialize, rv);
    }
    resetTables();
    CK_INFO info{};
    Internal_C_GetInfo(&info);
    if (rv == CKR_OK) {
        ++ulInitCount;
    }
    g_bIsInitialized = true;
    trace({.name = kInitialize, .type = RecordType::Note}, "%lu calls to C_Initialize\n",
          ulInitCount.load());
    return finishCommand(kInitialize, rv);
}

/// The caller holds the tracker semaphore.
CK_RV runInitialize(const CK_C_INITIALIZE_ARGS* args, bool byApplication)
{
    startCommand();
    stamp(tBG);
    traceInitializeEntry(kNone, args);
    if (!g_bIsInitialized) {
        if (const CK_RV rv = prepareForLoading(args); rv != CKR_OK) {
            return finishCommand(kInitialize, rv);
        }
    }
    if (byApplication && !g_bIsInitializedUserSide) {
        return recordArguments(args);
    }
    if (g_bIsInitialized) {
        ++ulInitCount;
        return answer(kInitialize, CKR_CRYPTOKI_ALREADY_INITIALIZED);
    }
    return load(args);
}

CK_RV loadLazily()
{
    const CSemaphoreLocker tracker(semaphore_pkcs_tracker, kInitialize);
    if (const CK_RV rv = checkHold(tracker); rv != CKR_OK) {
        return rv;
    }
    // While this thread waited, another may have finalised the module or loaded the libraries.
    if (!g_bIsInitializedUserSide) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    const CK_RV rv = g_bIsInitialized ? CKR_OK : runInitialize(g_pCInitArgsCopy, false);
    return g_bIsInitialized ? CKR_OK : rv;
}

/// Answers how many initialisations remain.
CK_ULONG countDown()
{
    CK_ULONG count = ulInitCount;
    while (count > 0 && !ulInitCount.compare_exchange_weak(count, count - 1)) {
    }
    return count > 0 ? count - 1 : 0;
}

void stopBlockingWaits()
{
    constexpr int kPollMilliseconds = 600;
    g_bContinueWaitSlotEvent = false;
    while (g_bIsWaitForSlotEventRunning) {
        SYS_MilliSleep(kPollMilliseconds);
    }
}

CK_RV finalizeLibraries(CK_VOID_PTR pReserved)
{
    MultiThreadHold multiThread;
    if (const CK_RV rv = multiThread.takeForProcess(); rv != CKR_OK) {
        return rv;
    }
    endAllOperations();
    const CSemaphoreLocker tracker(semaphore_pkcs_tracker, kFinalize);
    if (const CK_RV rv = checkHold(tracker); rv != CKR_OK) {
        return rv;
    }
    startCommand();
    stamp(tEG);
    trace(
        {kFinalize},
        g_bIsWaitForSlotEventRunning
            ? "-->\n! Force Blocking call to C_WaitForSlotEvent to terminate !\n   pReserved = %p\n"
            : "-->\n   pReserved = %p\n   ",
        pReserved);
    stopBlockingWaits();
    multiThread.release();
    if (const CK_RV rv = DestroyMutexMultiThread(); rv != CKR_OK) {
        return rv;
    }
    trace({.name = kFinalize, .type = RecordType::Note},
          "-->\n   bIsInterruptionRequested = %s\n   bIsMultiThreadActivated = %s\n", "FALSE",
          bIsMultiThreadActivated ? "TRUE" : "FALSE");

    CK_RV rv = CKR_OK;
    if (!bIsMultiThreadActivated) {
        rv = stopLibraries(pReserved);
        resetTables();
        unloadLibraries();
    }
    g_bIsInitialized = false;
    return finishCommand(kFinalize, rv);
}

} // namespace

CK_RV initialize(const CK_C_INITIALIZE_ARGS* pInitArgs)
{
    if (_init_Ruva2Std_status != 0) {
        return answer(kInitialize, CKR_GENERAL_ERROR);
    }
    const CSemaphoreLocker tracker(semaphore_pkcs_tracker, kInitialize);
    const CK_RV rv = checkHold(tracker);
    return rv == CKR_OK ? runInitialize(pInitArgs, true) : rv;
}

CK_RV finalize(CK_VOID_PTR pReserved)
{
    constexpr Record kNote{.name = kFinalize, .type = RecordType::Note};
    if (const CK_ULONG remaining = countDown(); remaining > 0) {
        trace(kNote, "C_Finalize not performed since %lu calls to C_Initialize remain\n",
              remaining);
        return g_bIsInitialized ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    trace(kNote, "ulInitCount = 0, so performing finalization\n");
    const bool wasInitialized = g_bIsInitializedUserSide.exchange(false);
    g_pCInitArgsCopy = nullptr;
    if (g_bIsInitialized) {
        return finalizeLibraries(pReserved);
    }
    return wasInitialized ? answer(kFinalize, DestroyMutexMultiThread())
                          : refuseNotLoaded(kFinalize);
}

CK_RV ensureInitialized(const char* caller, SourceSite site)
{
    if (!g_bIsInitializedUserSide) {
        return answer(caller, CKR_CRYPTOKI_NOT_INITIALIZED, site);
    }
    const CK_RV rv = g_bIsInitialized ? CKR_OK : loadLazily();
    return rv == CKR_OK ? rv : answer(caller, rv, site);
}

CK_RV refuseNotLoaded(const char* caller, SourceSite site)
{
    trace({caller, kNone, CKR_CRYPTOKI_NOT_INITIALIZED}, {"Cryptoky not initialized !", site});
    return answer(caller, CKR_CRYPTOKI_NOT_INITIALIZED, site);
}

CK_RV checkHold(const CSemaphoreLocker& locker)
{
    if (g_bUnloaded != 0) {
        return CKR_FUNCTION_FAILED;
    }
    return locker.held() ? CKR_OK : CKR_HOST_MEMORY;
}

} // namespace torvik
