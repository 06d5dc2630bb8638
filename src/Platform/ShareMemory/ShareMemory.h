#pragma once

// Named memory segments that the processes of all users share. Any process may create, attach,
// detach or be killed at any moment, and no call waits for another for more than half a second.

#include "Platform/Export.h"

#include <cstdint>

#include <sys/types.h>

/// One attachment to a segment.
struct SysShmHandle {
    char* objectName;
    std::uint8_t* counter; ///< The segment's attach counter; null when not mapped.
    std::int32_t descriptor;
    std::int64_t mappedSize;
    pid_t process; ///< The process that is counted for this handle.
};

extern "C" {

/// Creates a segment with a user area of `size` zero bytes and attaches to it. Null on failure,
/// also when the name is taken. Others can attach as soon as it exists, even before this returns.
TORVIK_EXPORT SysShmHandle* SYS_shm_create(const char* name, std::uint32_t size);

/// Attaches to a segment. Null on failure, also when it has just been removed.
TORVIK_EXPORT SysShmHandle* SYS_shm_get(const char* name);

/// 1 when the segment exists, else 0.
TORVIK_EXPORT int SYS_shm_exist(const char* name);

/// 1 when the handle is not null and mapped, else 0.
TORVIK_EXPORT int SYS_is_shm_valid(const SysShmHandle* handle);

/// The user area, aligned to 4 bytes; null for an invalid handle.
TORVIK_EXPORT void* SYS_shm_open(SysShmHandle* handle);

/// Does nothing and answers 0: the user area stays mapped until SYS_shm_delete.
TORVIK_EXPORT int SYS_shm_close(SysShmHandle* handle);

/// Detaches and frees the handle; the last detach removes the segment. A forked child was never
/// counted, so deleting a handle that it inherited leaves the count alone.
/// Answers -1 for null, when the descriptor cannot be closed (the handle is then not freed), and
/// when the segment cannot be removed, as happens to all but its owner (it then stays usable).
TORVIK_EXPORT int SYS_shm_delete(SysShmHandle* handle);

/// Does nothing and answers 0.
TORVIK_EXPORT int SYS_shm_reset_env();

/// A copy of the name, which the caller releases with free.
TORVIK_EXPORT char* SYS_shm_unique_name(const char* name);

/// AES-256-CBC in place, under a key that everyone attached to the segment can derive. Answers 1
/// for a length that is not a multiple of 16 and -1 for an invalid handle.
TORVIK_EXPORT int SYS_shm_encrypt(SysShmHandle* handle, std::uint8_t* buffer, std::uint64_t length);
TORVIK_EXPORT int SYS_shm_decrypt(SysShmHandle* handle, std::uint8_t* buffer, std::uint64_t length);

} // extern "C"
