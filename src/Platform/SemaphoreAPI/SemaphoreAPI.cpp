#include "Platform/SemaphoreAPI/SemaphoreAPI.h"

#include "Platform/File.h"
#include "Platform/TimeAPI/TimeAPI.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/sem.h>

#if defined(__SANITIZE_THREAD__)
#define TORVIK_THREAD_SANITIZER
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TORVIK_THREAD_SANITIZER
#endif
#endif

#ifdef TORVIK_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

using namespace torvik;

namespace {

constexpr std::int32_t kDefaultMaxAttempts = 5;
constexpr std::int32_t kDefaultTimeOut = 30;
constexpr std::size_t kSignificantNameLength = 127;

/// A creator needs two system calls in a row. One that takes a second over them counts as dead.
constexpr int kCreatorPolls = 100;
constexpr int kCreatorPollMilliseconds = 10;

/// Opening starts over when another process creates or removes the semaphore meanwhile.
constexpr int kOpenRounds = 5;

/// The last argument of semctl, which POSIX leaves for the caller to declare.
union ControlArgument {
    int value;
    semid_ds* status;
};

// ThreadSanitizer cannot see that a kernel semaphore orders the threads that take it.
#ifdef TORVIK_THREAD_SANITIZER
void* sanitizerAddress(SysSemaphoreHandle semaphore)
{
    static char addresses[1021];
    return &addresses[static_cast<std::uint32_t>(semaphore) % sizeof addresses];
}

void announceTaken(SysSemaphoreHandle semaphore)
{
    __tsan_acquire(sanitizerAddress(semaphore));
}

void announceRelease(SysSemaphoreHandle semaphore)
{
    __tsan_release(sanitizerAddress(semaphore));
}
#else
void announceTaken(SysSemaphoreHandle /*semaphore*/) {}
void announceRelease(SysSemaphoreHandle /*semaphore*/) {}
#endif

key_t foldName(const char* name)
{
    std::uint32_t key = 0;
    for (std::size_t i = 0; i < kSignificantNameLength && name[i] != '\0'; ++i) {
        key ^= std::uint32_t{static_cast<unsigned char>(name[i])} << (i % 4 * 8);
    }
    return static_cast<key_t>(key);
}

void readSettings()
{
    std::int32_t maxAttempts = kDefaultMaxAttempts;
    std::int32_t timeOut = kDefaultTimeOut;
    if (const File file = openRegularFile("/etc/Quillmere/sem.cnf", O_RDONLY)) {
        char word[256];
        while (std::fscanf(file.get(), "%255s :", word) == 1) {
            std::int32_t* setting = std::strcmp(word, "SemMaxAttempt") == 0  ? &maxAttempts
                                    : std::strcmp(word, "TimeOutDelay") == 0 ? &timeOut
                                                                             : nullptr;
            if (setting != nullptr && std::fscanf(file.get(), "%d", setting) == EOF) {
                break;
            }
        }
    }
    std::atomic_ref(iSem_Max_Attempt).store(maxAttempts, std::memory_order_relaxed);
    std::atomic_ref(iTimeOutValue).store(timeOut, std::memory_order_relaxed);
}

enum class State { Ready, Unfinished, Gone };

/// A semaphore is born at 0, as if held, until its creator sets it to 1. What tells it from a held
/// one is that nobody has ever operated on it, so the value must be read before the time.
State stateOf(SysSemaphoreHandle semaphore)
{
    const int value = semctl(semaphore, 0, GETVAL);
    semid_ds status{};
    if (value < 0 || semctl(semaphore, 0, IPC_STAT, ControlArgument{.status = &status}) != 0) {
        return State::Gone;
    }
    return value == 0 && status.sem_otime == 0 ? State::Unfinished : State::Ready;
}

State awaitCreator(SysSemaphoreHandle semaphore)
{
    State state = stateOf(semaphore);
    for (int poll = 0; poll < kCreatorPolls && state == State::Unfinished; ++poll) {
        SYS_MilliSleep(kCreatorPollMilliseconds);
        state = stateOf(semaphore);
    }
    return state;
}

SysSemaphoreHandle create(key_t key)
{
    const SysSemaphoreHandle semaphore = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semaphore != kNoSemaphore &&
        semctl(semaphore, 0, SETVAL, ControlArgument{.value = 1}) != 0) {
        semctl(semaphore, 0, IPC_RMID);
        return kNoSemaphore;
    }
    return semaphore;
}

SysSemaphoreHandle openOrCreate(key_t key)
{
    const SysSemaphoreHandle semaphore = semget(key, 1, 0600);
    if (semaphore == kNoSemaphore) {
        return errno == ENOENT ? create(key) : kNoSemaphore;
    }
    const State state = awaitCreator(semaphore);
    if (state == State::Unfinished) {
        // Left as it is, it would hang every user until the machine restarts. Setting it to 1 here
        // could free it under a holder if two processes did so; removing it twice does no harm.
        semctl(semaphore, 0, IPC_RMID);
    }
    return state == State::Ready ? semaphore : kNoSemaphore;
}

int addWithUndo(SysSemaphoreHandle semaphore, short amount)
{
    sembuf operation{};
    operation.sem_op = amount;
    operation.sem_flg = SEM_UNDO;
    return semop(semaphore, &operation, 1);
}

} // namespace

std::int32_t iSem_Max_Attempt = kDefaultMaxAttempts;
std::int32_t iTimeOutValue = kDefaultTimeOut;

SysSemaphoreHandle SYS_SemaphoreInit(const char* name)
{
    readSettings();
    // The private key, to which an empty name folds, gives each caller a semaphore of its own.
    const key_t key = name != nullptr ? foldName(name) : IPC_PRIVATE;
    if (key == IPC_PRIVATE) {
        return kNoSemaphore;
    }
    SysSemaphoreHandle semaphore = kNoSemaphore;
    for (int round = 0; round < kOpenRounds && semaphore == kNoSemaphore; ++round) {
        semaphore = openOrCreate(key);
    }
    return semaphore;
}

SysSemaphoreHandle SYS_SemaphoreInitUnique(const char* name)
{
    return SYS_SemaphoreInit(name);
}

int SYS_SemIsValid(SysSemaphoreHandle semaphore)
{
    return semaphore != kNoSemaphore ? 1 : 0;
}

int SYS_SemaphoreLock(SysSemaphoreHandle semaphore)
{
    if (addWithUndo(semaphore, -1) != 0) {
        return -1;
    }
    announceTaken(semaphore);
    return 0;
}

int SYS_SemaphoreUnLock(SysSemaphoreHandle semaphore)
{
    announceRelease(semaphore);
    return addWithUndo(semaphore, 1);
}

int SYS_SemaphoreDestroy(SysSemaphoreHandle /*semaphore*/)
{
    return 0;
}

int SYS_SempahoreResetEnv()
{
    return 0;
}

int SYS_SemaphoreFirstInit()
{
    return -1;
}
