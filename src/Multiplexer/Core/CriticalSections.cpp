#include "Multiplexer/Core/CriticalSections.h"

#include <algorithm>
#include <utility>

namespace {

constexpr int kRecursive = 1;

} // namespace

CGenericCriticalSection::~CGenericCriticalSection()
{
    destroy();
}

bool CGenericCriticalSection::create()
{
    destroy();
    return SYS_cs_create(&m_handle, kRecursive) == 0;
}

void CGenericCriticalSection::destroy()
{
    SYS_cs_delete(std::exchange(m_handle, nullptr));
}

CThreadLocker::CThreadLocker(CGenericCriticalSection& section) : m_section(&section)
{
    SYS_cs_lock(m_section->m_handle);
}

CThreadLocker::~CThreadLocker()
{
    SYS_cs_unlock(m_section->m_handle);
}

CCriticalSection::CCriticalSection() = default;
CCriticalSection::~CCriticalSection() = default;

int CCriticalSection::Initialize()
{
    return SYS_cs_create(&m_handle, kRecursive);
}

int CCriticalSection::Delete()
{
    return SYS_cs_delete(std::exchange(m_handle, nullptr));
}

int CCriticalSection::Enter()
{
    return SYS_cs_lock(m_handle);
}

int CCriticalSection::Leave()
{
    return SYS_cs_unlock(m_handle);
}

namespace torvik {
namespace {

/// The union keeps the destructors from running at exit, when another thread may still be inside
/// a call. The unload work destroys the sections if none is.
union Sections {
    constexpr Sections() : all{} {}
    ~Sections() {} // NOLINT(modernize-use-equals-default): a defaulted one would be deleted
    CGenericCriticalSection all[3];
};

constinit Sections g_sections;

} // namespace

constinit CGenericCriticalSection& g_librariesCriticalSection = g_sections.all[0];
constinit CGenericCriticalSection& g_arraysAccessCriticalSection = g_sections.all[1];
constinit CGenericCriticalSection& g_globalCriticalSection = g_sections.all[2];

bool createCriticalSections()
{
    return std::ranges::all_of(g_sections.all, &CGenericCriticalSection::create);
}

void destroyCriticalSections()
{
    std::ranges::for_each(g_sections.all, &CGenericCriticalSection::destroy);
}

} // namespace torvik
