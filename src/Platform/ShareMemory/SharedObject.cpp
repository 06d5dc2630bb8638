// What is particular to Linux about shared objects is here: they are the files of /dev/shm.

#include "Platform/ShareMemory/SharedObject.h"

#include "Platform/File.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torvik {
namespace {

constexpr const char* kObjectFolder = "/dev/shm";
constexpr mode_t kEverybody = 0777;
constexpr std::chrono::milliseconds kLockPatience{500};
constexpr std::chrono::milliseconds kLockRetryDelay{1};

ObjectPath pathOf(const char* objectName, const char* suffix = "")
{
    ObjectPath path{};
    std::snprintf(path.data(), path.size(), "%s%s%s", kObjectFolder, objectName, suffix);
    return path;
}

bool leadsTo(const ObjectPath& path, int descriptor)
{
    struct stat named {};
    struct stat opened {};
    return stat(path.data(), &named) == 0 && fstat(descriptor, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

bool lockInTime(int descriptor, int operation)
{
    const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
    while (flock(descriptor, operation | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kLockRetryDelay);
    }
    return true;
}

} // namespace

DraftObject::DraftObject(const char* objectName)
    : m_target(pathOf(objectName)),
      m_descriptor(openDescriptor(kObjectFolder, O_TMPFILE | O_RDWR, S_IRUSR | S_IWUSR))
{
    // A file without a name vanishes with a killed creator, but can only be linked through /proc.
    if (m_descriptor >= 0) {
        std::snprintf(m_source.data(), m_source.size(), "/proc/self/fd/%d", m_descriptor);
        if (leadsTo(m_source, m_descriptor)) {
            return;
        }
        close(m_descriptor);
    }
    m_source = pathOf(objectName, ".XXXXXX");
    const int created = mkostemp(m_source.data(), O_CLOEXEC);
    m_hasTemporaryName = created >= 0;
    m_descriptor = aboveStandardStreams(created);
}

DraftObject::~DraftObject()
{
    if (m_hasTemporaryName) {
        unlink(m_source.data());
    }
}

bool DraftObject::publish() const
{
    return fchmod(m_descriptor, kEverybody) == 0 &&
           linkat(AT_FDCWD, m_source.data(), AT_FDCWD, m_target.data(), AT_SYMLINK_FOLLOW) == 0;
}

bool stillNamed(int descriptor, const char* objectName)
{
    return leadsTo(pathOf(objectName), descriptor);
}

ObjectLock::ObjectLock(int descriptor, Mode mode)
    : m_descriptor(descriptor),
      m_held(lockInTime(descriptor, mode == Mode::Shared ? LOCK_SH : LOCK_EX))
{
}

ObjectLock::~ObjectLock()
{
    // Closing would not do: a mapping or a forked child keeps the open file, and its lock, alive.
    if (m_held) {
        flock(m_descriptor, LOCK_UN);
    }
}

} // namespace torvik
