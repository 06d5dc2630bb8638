#pragma once

#include <torvik/cryptoki.h>

/// In MultiThreading mode one lock keeps the operations of different threads from interleaving:
/// the application's mutex, or else a machine-wide semaphore. The process holds it while at least
/// one operation or opening call is under way, and gives it back exactly once, when the last ends.
namespace torvik {

/// A set of the operations that can be open on a session.
enum class Operation : unsigned {
    None = 0,
    Search = 1U << 0,
    Encrypt = 1U << 1,
    Decrypt = 1U << 2,
    Digest = 1U << 3,
    Sign = 1U << 4,
    SignRecover = 1U << 5,
    Verify = 1U << 6,
    VerifyRecover = 1U << 7,
    All = (1U << 8) - 1,
};

constexpr Operation operator|(Operation a, Operation b)
{
    return static_cast<Operation>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

/// Makes the lock unless it exists: the application's mutex with `callbacks`, in any mode, or with
/// null the internal semaphore, in MultiThreading mode only.
CK_RV CreateMutexMultiThread(const CK_C_INITIALIZE_ARGS* callbacks);

/// Ends every operation, gives the lock back if it is held, and destroys it. Fails, and leaves it,
/// when threads wait for a mutex that will not unlock.
CK_RV DestroyMutexMultiThread();

/// A call's own share in the lock.
class MultiThreadHold {
public:
    MultiThreadHold() = default;
    ~MultiThreadHold() { release(); }
    MultiThreadHold(const MultiThreadHold&) = delete;
    MultiThreadHold& operator=(const MultiThreadHold&) = delete;

    /// Waits for the lock, unless this thread or this session has an operation open.
    CK_RV takeForSession(CK_SESSION_HANDLE hSession);
    /// Waits for the lock, unless any thread of the process holds it.
    CK_RV takeForProcess();

    /// Gives an operation that this call has opened a share of its own.
    void open(CK_SESSION_HANDLE hSession, Operation operation) const;

    CK_RV release();

private:
    CK_RV take(bool anyHolder, CK_SESSION_HANDLE hSession);

    bool m_taken = false;
};

/// Ends those of the operations that are open on the session. These two and
/// MultiThreadHold::release answer the failure of giving the lock back, if they had to.
CK_RV endOperations(CK_SESSION_HANDLE hSession, Operation operations);
CK_RV endAllOperations();

/// For a forked child, which has none of its parent's threads or semaphores.
void forgetMultiThreadHolds();

} // namespace torvik
