#pragma once

#include <torvik/cryptoki.h>

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace torvik::test {

/// An application's four mutex callbacks. The mutexes really exclude, and any thread may unlock
/// one. The callbacks have no context, so only one of these can exist at a time.
class AppMutexes {
public:
    enum class Callback { Create, Destroy, Lock, Unlock };

    AppMutexes();
    ~AppMutexes();
    AppMutexes(const AppMutexes&) = delete;
    AppMutexes& operator=(const AppMutexes&) = delete;

    /// Arguments for C_Initialize that hold the callbacks, valid as long as this object.
    CK_C_INITIALIZE_ARGS* arguments(CK_FLAGS flags = 0);

    /// From now on the callback does nothing and answers `rv`.
    void fail(Callback callback, CK_RV rv);

    /// Makes every callback work again.
    void mend();

    /// How often it was called, whatever it answered.
    int calls(Callback callback) const;

    int alive() const;   ///< Mutexes created and not destroyed.
    int held() const;    ///< Mutexes locked now.
    int waiters() const; ///< Threads that wait for one.

    /// A text for each use of an unknown mutex, unlock of a free one, destruction of a held one and
    /// lock by the thread that holds it. The callback has answered with an error.
    std::vector<std::string> misuse() const;

private:
    struct Mutex {
        bool alive = true;
        std::optional<std::thread::id> holder;
    };

    static CK_RV onCreate(void** handle);
    template <Callback kCallback>
    static CK_RV onUse(void* handle);

    CK_RV acquire(Mutex& mutex, std::unique_lock<std::mutex>& guard);
    CK_RV refuse(const char* misuse, CK_RV rv);

    mutable std::mutex m_guard;
    std::condition_variable m_unlocked;
    CK_C_INITIALIZE_ARGS m_arguments{};
    std::list<Mutex> m_mutexes;
    std::map<Callback, CK_RV> m_failures;
    mutable std::map<Callback, int> m_calls;
    int m_waiters = 0;
    std::vector<std::string> m_misuse;
};

} // namespace torvik::test
