#pragma once

#include "Platform/SemaphoreAPI/SemaphoreAPI.h"
#include "Platform/TimeAPI/TimeAPI.h"
#include "support/ChildProcess.h"

#include <csignal>

#include <sys/sem.h>

namespace torvik::test {

/// 1 when the semaphore is free, 0 when it is held.
inline int valueOf(SysSemaphoreHandle semaphore)
{
    return semctl(semaphore, 0, GETVAL);
}

/// Returns once somebody waits for the semaphore.
inline void awaitWaiter(SysSemaphoreHandle semaphore)
{
    while (semctl(semaphore, 0, GETNCNT) == 0) {
        SYS_MilliSleep(1);
    }
}

/// Runs the body in another process and ends its wait for the semaphore with a handled signal.
/// Answers the body's result.
inline int runInterrupted(SysSemaphoreHandle semaphore, const std::function<int()>& body)
{
    ChildProcess waiter([&] {
        std::signal(SIGUSR1, [](int) {});
        return body();
    });
    awaitWaiter(semaphore);
    kill(waiter.pid(), SIGUSR1);
    return waiter.wait();
}

} // namespace torvik::test
