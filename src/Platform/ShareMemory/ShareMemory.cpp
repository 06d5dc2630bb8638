// Three rules keep processes out of each other's way:
//  - A segment gets its name only when it is complete and counts its creator.
//  - The count is raised under the object's shared lock, and only while the object has its name.
//  - The name is removed under the exclusive lock, and only while the count is 0.
// A process that dies in between leaves a whole segment, at worst with one count too many.

#include "Platform/ShareMemory/ShareMemory.h"

#include "Platform/CryptoTools/CryptoTools.h"
#include "Platform/File.h"
#include "Platform/ShareMemory/Segment.h"
#include "Platform/ShareMemory/SharedObject.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace torvik;

namespace {

constexpr std::size_t kNameDigestBytes = 14;
using ObjectName = std::array<char, 1 + 2 * kNameDigestBytes + 1>;

/// A slash and the start of the name's SHA-1 digest in hexadecimal.
ObjectName objectNameOf(const char* name)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SYS_SHA1(name, std::strlen(name), digest);
    ObjectName objectName{'/'};
    for (std::size_t i = 0; i < kNameDigestBytes; ++i) {
        std::snprintf(&objectName[1 + 2 * i], 3, "%02X", digest[i]);
    }
    return objectName;
}

std::atomic_ref<std::uint32_t> attachCount(const SysShmHandle& handle)
{
    static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free, "works across processes");
    return std::atomic_ref(prefixOf(handle)->attachCount);
}

/// Maps the whole object, unless it is too small to be a segment.
bool map(SysShmHandle& handle)
{
    struct stat status {};
    if (fstat(handle.descriptor, &status) != 0 ||
        std::cmp_less(status.st_size, sizeof(SegmentPrefix))) {
        return false;
    }
    void* start = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ | PROT_WRITE,
                       MAP_SHARED, handle.descriptor, 0);
    if (start == MAP_FAILED) {
        return false;
    }
    handle.counter = static_cast<std::uint8_t*>(start) + offsetof(SegmentPrefix, attachCount);
    handle.mappedSize = status.st_size;
    return true;
}

void unmap(SysShmHandle& handle)
{
    if (handle.counter != nullptr) {
        munmap(prefixOf(handle), static_cast<std::size_t>(handle.mappedSize));
        handle.counter = nullptr;
    }
}

/// Gives back all that a handle holds in this process. The count is not its business.
struct HandleDeleter {
    void operator()(SysShmHandle* handle) const
    {
        unmap(*handle);
        if (handle->descriptor >= 0) {
            close(handle->descriptor);
        }
        std::free(handle->objectName);
        delete handle;
    }
};

using Handle = std::unique_ptr<SysShmHandle, HandleDeleter>;

Handle newHandle(const char* objectName)
{
    Handle handle(new (std::nothrow) SysShmHandle{.objectName = strdup(objectName),
                                                  .counter = nullptr,
                                                  .descriptor = -1,
                                                  .mappedSize = 0,
                                                  .process = getpid()});
    if (!handle || handle->objectName == nullptr) {
        return nullptr;
    }
    return handle;
}

/// The existing object of that name, opened for reading and writing.
int openObject(const char* objectName)
{
    return aboveStandardStreams(shm_open(objectName, O_RDWR, 0));
}

/// The segment of that name, mapped but not yet counted.
Handle openSegment(const char* objectName)
{
    Handle handle = newHandle(objectName);
    if (!handle) {
        return nullptr;
    }
    handle->descriptor = openObject(objectName);
    if (handle->descriptor < 0 || !map(*handle)) {
        return nullptr;
    }
    return handle;
}

/// Sizes the object and claims its memory. With the size alone, a full file system would show as
/// a SIGBUS at the first write.
bool reserve(int descriptor, std::uint32_t userSize)
{
    const auto size = static_cast<off_t>(sizeof(SegmentPrefix) + userSize);
    int error = 0;
    do {
        error = posix_fallocate(descriptor, 0, size);
    } while (error == EINTR);
    return error == 0;
}

/// Removes the segment of that name unless someone has attached meanwhile. False when it stays
/// for any other reason.
bool removeIfUnused(const char* objectName)
{
    // Opened anew, because forked children share a handle's descriptor: if we were killed, they
    // would keep a lock on it for as long as they live.
    const Handle segment = openSegment(objectName);
    if (!segment) {
        return errno == ENOENT;
    }
    const ObjectLock lock(segment->descriptor, ObjectLock::Mode::Exclusive);
    if (!lock.held()) {
        return false;
    }
    return attachCount(*segment) != 0 || !stillNamed(segment->descriptor, objectName) ||
           shm_unlink(objectName) == 0;
}

} // namespace

SysShmHandle* SYS_shm_create(const char* name, std::uint32_t size)
{
    Handle handle = name != nullptr ? newHandle(objectNameOf(name).data()) : nullptr;
    if (!handle) {
        return nullptr;
    }
    const DraftObject draft(handle->objectName);
    handle->descriptor = draft.descriptor();
    if (handle->descriptor < 0 || !reserve(handle->descriptor, size) || !map(*handle) ||
        SYS_RAND(prefixOf(*handle)->header, sizeof(SegmentPrefix::header)) != 0) {
        return nullptr;
    }
    attachCount(*handle) = 1;
    return draft.publish() ? handle.release() : nullptr;
}

SysShmHandle* SYS_shm_get(const char* name)
{
    Handle handle = name != nullptr ? openSegment(objectNameOf(name).data()) : nullptr;
    if (!handle) {
        return nullptr;
    }
    const ObjectLock lock(handle->descriptor, ObjectLock::Mode::Shared);
    if (!lock.held() || !stillNamed(handle->descriptor, handle->objectName)) {
        return nullptr;
    }
    ++attachCount(*handle);
    return handle.release();
}

int SYS_shm_exist(const char* name)
{
    const int descriptor = name != nullptr ? openObject(objectNameOf(name).data()) : -1;
    if (descriptor < 0) {
        return 0;
    }
    close(descriptor);
    return 1;
}

int SYS_is_shm_valid(const SysShmHandle* handle)
{
    return handle != nullptr && handle->counter != nullptr ? 1 : 0;
}

void* SYS_shm_open(SysShmHandle* handle)
{
    return SYS_is_shm_valid(handle) == 1 ? prefixOf(*handle) + 1 : nullptr;
}

int SYS_shm_close(SysShmHandle* /*handle*/)
{
    return 0;
}

int SYS_shm_delete(SysShmHandle* handle)
{
    if (handle == nullptr) {
        return -1;
    }
    const bool counted = handle->counter != nullptr && handle->process == getpid();
    const bool wasLast = counted && --attachCount(*handle) == 0;
    unmap(*handle);
    // The number is forgotten even when closing fails, as it may soon name a file of the host's.
    if (close(std::exchange(handle->descriptor, -1)) != 0) {
        return -1;
    }
    const Handle owned(handle);
    return !wasLast || removeIfUnused(owned->objectName) ? 0 : -1;
}

int SYS_shm_reset_env()
{
    return 0;
}

char* SYS_shm_unique_name(const char* name)
{
    return name != nullptr ? strdup(name) : nullptr;
}
