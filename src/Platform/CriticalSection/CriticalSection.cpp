/*
 * Wraps a heap-allocated pthread mutex behind a plain handle, which goes from create through
 * paired lock and unlock calls to delete.
 */
#include "Platform/CriticalSection/CriticalSection.h"

#include <new>

int SYS_cs_create(SysCriticalSectionHandle* section, int recursive)
{
    if (section == nullptr) {
        return -1;
    }
    *section = new (std::nothrow) pthread_mutex_t{};
    pthread_mutexattr_t attributes;
    // The handle is stored before this test, so it is null when memory runs out.
    if (*section == nullptr || pthread_mutexattr_init(&attributes) != 0) {
        return -1;
    }
    const int type = recursive != 0 ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_DEFAULT;
    const bool made = pthread_mutexattr_settype(&attributes, type) == 0 &&
                      pthread_mutex_init(*section, &attributes) == 0;
    // An initialised mutex no longer depends on its attributes, so they go whether or not it was
    // made.
    pthread_mutexattr_destroy(&attributes);
    return made ? 0 : -1;
}

int SYS_cs_lock(SysCriticalSectionHandle section)
{
    return section != nullptr && pthread_mutex_lock(section) == 0 ? 0 : -1;
}

int SYS_cs_unlock(SysCriticalSectionHandle section)
{
    return section != nullptr && pthread_mutex_unlock(section) == 0 ? 0 : -1;
}

int SYS_cs_delete(SysCriticalSectionHandle section)
{
    if (section == nullptr) {
        return -1;
    }
    pthread_mutex_destroy(section);
    delete section;
    return 0;
}
