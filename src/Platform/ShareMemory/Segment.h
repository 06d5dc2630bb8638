#pragma once

#include "Platform/ShareMemory/ShareMemory.h"

#include <cstddef>
#include <cstdint>

namespace torvik {

/// What a segment holds in front of its user area.
struct SegmentPrefix {
    std::uint8_t header[64];   ///< Random, and never changed once the segment has its name.
    std::uint32_t attachCount; ///< Only ever accessed atomically.
};

static_assert(offsetof(SegmentPrefix, attachCount) == 64 && sizeof(SegmentPrefix) == 68);

/// The start of a valid handle's mapping.
inline SegmentPrefix* prefixOf(const SysShmHandle& handle)
{
    return reinterpret_cast<SegmentPrefix*>(handle.counter - offsetof(SegmentPrefix, attachCount));
}

} // namespace torvik
