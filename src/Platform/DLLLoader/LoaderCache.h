#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvik {

/// The paths that the system loader's cache gives for a library name, in the cache's order: the
/// entries for this processor's libraries in a folder of their own, not in a processor subfolder,
/// whose path begins with '/'. The loader tries the first of them alone.
/// None where the cache is no cache of the kind that this loader writes, or is cut short, or points
/// outside itself.
std::vector<std::string> cachedPaths(std::span<const std::byte> cache, std::string_view name);

/// The same from the loader's cache file, read without waiting; none where it is missing,
/// unreadable or no regular file.
std::vector<std::string> cachedPaths(std::string_view name);

} // namespace torvik
