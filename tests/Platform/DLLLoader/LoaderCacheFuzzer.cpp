/*
 * Feeds arbitrary bytes to the cache reader under three names and aborts when a path it gives back
 * is empty or holds a nul byte.
 */
#include "Platform/DLLLoader/LoaderCache.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto cache = std::as_bytes(std::span(data, size));
    for (const char* name : {"libc.so.6", "libx.so", ""}) {
        for (const std::string& path : torvik::cachedPaths(cache, name)) {
            if (path.empty() || path.find('\0') != std::string::npos) {
                std::abort();
            }
        }
    }
    return 0;
}
