#pragma once

#include "Platform/Export.h"

#include <cstdint>

/// A two-state semaphore shared by every process of the machine. 0 is a valid handle.
using SysSemaphoreHandle = std::int32_t;

namespace torvik {

/// The handle that names no semaphore. Every lock and release of it fails.
constexpr SysSemaphoreHandle kNoSemaphore = -1;

} // namespace torvik

extern "C" {

/// "SemMaxAttempt" and "TimeOutDelay" of /etc/Quillmere/sem.cnf as the last SYS_SemaphoreInit read
/// them. They are only published: waits have no time-out.
TORVIK_EXPORT extern std::int32_t iSem_Max_Attempt;
TORVIK_EXPORT extern std::int32_t iTimeOutValue;

/// Opens the semaphore of that name, creating it free and open to every user if there is none.
/// Only the first 127 characters count. -1 for a failure or a null or empty name.
TORVIK_EXPORT SysSemaphoreHandle SYS_SemaphoreInit(const char* name);

/// The same as SYS_SemaphoreInit.
TORVIK_EXPORT SysSemaphoreHandle SYS_SemaphoreInitUnique(const char* name);

/// 1 unless the handle is -1.
TORVIK_EXPORT int SYS_SemIsValid(SysSemaphoreHandle semaphore);

/// Waits for the semaphore and takes it; not recursive. The system gives it back if the process
/// dies. -1 with errno set when it was not taken: EINTR when a signal ended the wait.
TORVIK_EXPORT int SYS_SemaphoreLock(SysSemaphoreHandle semaphore);

/// Gives the semaphore back; 0 or -1. Nothing checks that the process holds it, and a release
/// without a hold lets two holders in from then on.
TORVIK_EXPORT int SYS_SemaphoreUnLock(SysSemaphoreHandle semaphore);

/// These two do nothing and answer 0: a semaphore outlives its users.
TORVIK_EXPORT int SYS_SemaphoreDestroy(SysSemaphoreHandle semaphore);
TORVIK_EXPORT int SYS_SempahoreResetEnv();

/// Not supported: -1.
TORVIK_EXPORT int SYS_SemaphoreFirstInit();

} // extern "C"
