#pragma once

#include "Platform/CriticalSection/CriticalSection.h"
#include "Platform/Export.h"

/// Owns one recursive mutex. Locking it does nothing before create and after destroy.
class TORVIK_EXPORT CGenericCriticalSection {
public:
    constexpr CGenericCriticalSection() = default;
    ~CGenericCriticalSection();
    CGenericCriticalSection(const CGenericCriticalSection&) = delete;
    CGenericCriticalSection& operator=(const CGenericCriticalSection&) = delete;

    /// Replaces the mutex with a new, free one.
    bool create();
    void destroy();

private:
    friend class CThreadLocker;
    SysCriticalSectionHandle m_handle = nullptr;
};

/// Holds a critical section while it lives.
class TORVIK_EXPORT CThreadLocker {
public:
    explicit CThreadLocker(CGenericCriticalSection& section);
    ~CThreadLocker();
    CThreadLocker(const CThreadLocker&) = delete;
    CThreadLocker& operator=(const CThreadLocker&) = delete;

private:
    CGenericCriticalSection* m_section;
};

/// A recursive mutex for applications, made and deleted by hand. Each call answers 0 or -1.
class TORVIK_EXPORT CCriticalSection {
public:
    CCriticalSection();
    ~CCriticalSection(); // NOLINT(performance-trivially-destructible): it is an exported symbol

    int Initialize();
    int Delete();
    int Enter();
    int Leave();

private:
    SysCriticalSectionHandle m_handle = nullptr;
};

namespace torvik {

// The module's own sections, in the order in which they may be taken.

/// Keeps the libraries loaded for a caller that uses them without the tracker semaphore.
extern CGenericCriticalSection& g_librariesCriticalSection;
/// Guards the slot and session tables.
extern CGenericCriticalSection& g_arraysAccessCriticalSection;
/// Guards the bookkeeping of locks. It is never held while a lock is awaited.
extern CGenericCriticalSection& g_globalCriticalSection;

bool createCriticalSections();
void destroyCriticalSections();

} // namespace torvik
