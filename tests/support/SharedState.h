#pragma once

// The semaphores and the segment that the module's processes share, seen from outside the module.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace torvik::test {

/// A machine-wide semaphore. Taking, giving or removing one that does not exist throws.
struct Semaphore {
    /// 1 when it is free, 0 when it is held, -1 when it does not exist.
    int value() const;

    /// The number of threads, in all processes, that wait for it.
    int waiters() const;

    /// Waits until that many do. False when they never come.
    [[nodiscard]] bool awaitWaiters(int count = 1) const;

    /// Takes it and gives it back as another user of the module would.
    void take() const;
    void give() const;

    /// Removes it from the system, so that every wait for it fails.
    void remove() const;

    std::string_view name;
};

constexpr Semaphore kTrackerSemaphore{"RUVA2_32_NRV_MULTIPLEXER"};
constexpr Semaphore kSlotEventSemaphore{"RUVA2_32_NRV_MULTIPLEXER_SLOT_EVENT"};
constexpr Semaphore kRulesSemaphore{"RUVA2_32_NRV_MULTIPLEXER_RULES"};
constexpr Semaphore kLockStatusSemaphore{"RUVA2_32_NRV_MULTIPLEXER_SHM_LOCK_STATUS"};
constexpr Semaphore kMultiThreadSemaphore{"RUVA2_NRV_MULTIPLEXER_MULTITHREADING"};
constexpr Semaphore kLogFileSemaphore{"NRVLOG_LOGFILE_SEM_NRV_"};

inline constexpr std::array kAllSemaphores{kTrackerSemaphore,     kSlotEventSemaphore,
                                           kRulesSemaphore,       kLockStatusSemaphore,
                                           kMultiThreadSemaphore, kLogFileSemaphore};

/// The file behind the lock-status segment.
constexpr const char* kLockSegmentPath = "/dev/shm/1EF6BC1438A95303957C5FDAC06E";

/// The name of the module's file, which every process that has it loaded maps.
constexpr const char* kModuleFileName = "libtorvik-pkcs11.so";

struct LockSegment {
    std::uint32_t attachments;
    std::uint32_t loadCounter;
    std::uint8_t lockStatus;
};

/// The segment as it is now, if it exists.
std::optional<LockSegment> lockSegment();

/// Writes the status byte of the existing segment.
void setLockStatus(std::uint8_t status);

/// Where a sandbox has no namespaces, its semaphores and segment are the machine's. This gives a
/// test none to begin with and removes those that it leaves. It throws, and touches nothing, when
/// some other process may have the module loaded.
class CleanSlate {
public:
    CleanSlate();
    ~CleanSlate();
    CleanSlate(const CleanSlate&) = delete;
    CleanSlate& operator=(const CleanSlate&) = delete;
};

/// Polls until the condition holds. False when it has not within 30 seconds.
[[nodiscard]] bool eventually(const std::function<bool()>& condition);

} // namespace torvik::test
