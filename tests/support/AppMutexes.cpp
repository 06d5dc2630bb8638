#include "support/AppMutexes.h"

#include <algorithm>
#include <stdexcept>

namespace torvik::test {
namespace {

AppMutexes* g_current = nullptr;

} // namespace

AppMutexes::AppMutexes()
{
    if (g_current != nullptr) {
        throw std::logic_error("there already is a set of application mutexes");
    }
    g_current = this;
}

AppMutexes::~AppMutexes()
{
    g_current = nullptr;
}

CK_RV AppMutexes::onCreate(void** handle)
{
    AppMutexes& self = *g_current;
    const std::lock_guard guard(self.m_guard);
    ++self.m_calls[Callback::Create];
    const CK_RV rv = self.m_failures[Callback::Create];
    if (rv == CKR_OK) {
        *handle = &self.m_mutexes.emplace_back();
    }
    return rv;
}

template <AppMutexes::Callback kCallback>
CK_RV AppMutexes::onUse(void* handle)
{
    if (g_current == nullptr) {
        return CKR_MUTEX_BAD;
    }
    AppMutexes& self = *g_current;
    std::unique_lock guard(self.m_guard);
    ++self.m_calls[kCallback];
    const auto mutex = std::ranges::find_if(
        self.m_mutexes, [&](const Mutex& known) { return &known == handle && known.alive; });
    if (mutex == self.m_mutexes.end()) {
        return self.refuse("use of an unknown or destroyed mutex", CKR_MUTEX_BAD);
    }
    if (const CK_RV rv = self.m_failures[kCallback]; rv != CKR_OK) {
        return rv;
    }

    if (kCallback == Callback::Lock) {
        return self.acquire(*mutex, guard);
    }
    if (kCallback == Callback::Unlock) {
        if (!mutex->holder) {
            return self.refuse("unlock of a free mutex", CKR_MUTEX_NOT_LOCKED);
        }
        mutex->holder.reset();
        self.m_unlocked.notify_all();
    } else {
        if (mutex->holder) {
            return self.refuse("destruction of a held mutex", CKR_GENERAL_ERROR);
        }
        mutex->alive = false;
    }
    return CKR_OK;
}

CK_RV AppMutexes::acquire(Mutex& mutex, std::unique_lock<std::mutex>& guard)
{
    const auto isFree = [&] { return !mutex.holder; };
    ++m_waiters;
    // Another thread may be just about to unlock for the holder, so the holder gets a moment too.
    if (mutex.holder == std::this_thread::get_id()) {
        m_unlocked.wait_for(guard, std::chrono::seconds(5),
                            [&] { return mutex.holder != std::this_thread::get_id(); });
    }
    if (mutex.holder != std::this_thread::get_id()) {
        m_unlocked.wait(guard, isFree);
    }
    --m_waiters;

    if (!isFree()) {
        return refuse("lock by the thread that holds the mutex", CKR_GENERAL_ERROR);
    }
    if (!mutex.alive) {
        return refuse("destruction of a mutex that a thread waits for", CKR_MUTEX_BAD);
    }
    mutex.holder = std::this_thread::get_id();
    return CKR_OK;
}

CK_RV AppMutexes::refuse(const char* misuse, CK_RV rv)
{
    m_misuse.emplace_back(misuse);
    return rv;
}

CK_C_INITIALIZE_ARGS* AppMutexes::arguments(CK_FLAGS flags)
{
    m_arguments = {
        onCreate, onUse<Callback::Destroy>, onUse<Callback::Lock>, onUse<Callback::Unlock>, flags,
        nullptr};
    return &m_arguments;
}

void AppMutexes::fail(Callback callback, CK_RV rv)
{
    const std::lock_guard guard(m_guard);
    m_failures[callback] = rv;
}

void AppMutexes::mend()
{
    const std::lock_guard guard(m_guard);
    m_failures.clear();
}

int AppMutexes::calls(Callback callback) const
{
    const std::lock_guard guard(m_guard);
    return m_calls[callback];
}

int AppMutexes::alive() const
{
    const std::lock_guard guard(m_guard);
    return static_cast<int>(std::ranges::count_if(m_mutexes, &Mutex::alive));
}

int AppMutexes::held() const
{
    const std::lock_guard guard(m_guard);
    return static_cast<int>(std::ranges::count_if(
        m_mutexes, [](const Mutex& mutex) { return mutex.holder.has_value(); }));
}

int AppMutexes::waiters() const
{
    const std::lock_guard guard(m_guard);
    return m_waiters;
}

std::vector<std::string> AppMutexes::misuse() const
{
    const std::lock_guard guard(m_guard);
    return m_misuse;
}

} // namespace torvik::test
