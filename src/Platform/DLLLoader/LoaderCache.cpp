#include "Platform/DLLLoader/LoaderCache.h"

#include "Platform/File.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include <unistd.h>

namespace torvik {
namespace {

/// Where the loader keeps its cache, which ldconfig writes.
constexpr const char* kCacheFile = "/etc/ld.so.cache";

/// A cache of the present kind, alone or after one of the old kind, whose entries it repeats.
constexpr std::string_view kMagic = "glibc-ld.so.cache1.1";
constexpr std::string_view kOldMagic = "ld.so-1.7.0";
constexpr std::size_t kOldHeaderSize = 16;
constexpr std::size_t kOldEntrySize = 12;

/// The header of the present kind: the magic, the number of entries, the length of the strings,
/// the byte order, and fields that no look-up reads. Its entries follow it.
constexpr std::size_t kHeaderSize = 48;
constexpr std::size_t kCountAt = 20;
constexpr std::size_t kOrderAt = 28;
constexpr std::uint8_t kLittleEndian = 2;
constexpr std::uint8_t kBigEndian = 3;

/// An entry: its flags, the offsets of its name and its path from the start of the header, a field
/// that no look-up reads, and the processor features that it needs.
constexpr std::size_t kEntrySize = 24;
constexpr std::size_t kKeyAt = 4;
constexpr std::size_t kValueAt = 8;
constexpr std::size_t kFeaturesAt = 16;

/// The flags of an entry for a library of this processor and word size: an ELF library of the C
/// library's kind, and the kind of processor. Other entries, 32-bit ones among them, are passed
/// over, as the loader passes over them.
#if defined(__x86_64__) && defined(__LP64__)
constexpr std::optional<std::int32_t> kOwnFlags = 0x0303;
#elif defined(__aarch64__)
constexpr std::optional<std::int32_t> kOwnFlags = 0x0a03;
#else
constexpr std::optional<std::int32_t> kOwnFlags = std::nullopt;
#endif

/// The cache is at most this long; a longer file is no cache.
constexpr std::size_t kLongest = std::size_t{64} << 20;

template <typename Number>
Number numberAt(std::span<const std::byte> bytes, std::size_t at)
{
    Number number{};
    std::memcpy(&number, bytes.data() + at, sizeof number);
    return number;
}

/// Whether the string at the offset is the name, ended within the bytes. Only as many bytes as the
/// name has are compared, so that entries whose strings have no end cost no more than others.
bool isNameAt(std::span<const std::byte> bytes, std::uint32_t at, std::string_view name)
{
    return at < bytes.size() && bytes.size() - at > name.size() &&
           std::memcmp(bytes.data() + at, name.data(), name.size()) == 0 &&
           bytes[at + name.size()] == std::byte{0};
}

/// The string that begins at the offset and ends within the bytes; nothing otherwise.
std::optional<std::string_view> stringAt(std::span<const std::byte> bytes, std::uint32_t at)
{
    if (at >= bytes.size()) {
        return std::nullopt;
    }
    const char* start = reinterpret_cast<const char*>(bytes.data()) + at;
    const void* end = std::memchr(start, '\0', bytes.size() - at);
    return end != nullptr ? std::optional(std::string_view(start, static_cast<const char*>(end)))
                          : std::nullopt;
}

bool startsWith(std::span<const std::byte> bytes, std::string_view magic)
{
    return bytes.size() >= magic.size() &&
           std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

/// Where the header of the present kind begins: at the start, or after the entries of the old
/// kind, on a boundary of eight bytes.
std::optional<std::size_t> headerAt(std::span<const std::byte> cache)
{
    if (startsWith(cache, kMagic)) {
        return 0;
    }
    if (!startsWith(cache, kOldMagic) || cache.size() < kOldHeaderSize) {
        return std::nullopt;
    }
    const std::uint64_t entries = numberAt<std::uint32_t>(cache, kOldMagic.size() + 1);
    const std::uint64_t end = kOldHeaderSize + entries * kOldEntrySize;
    const std::uint64_t at = (end + 7) / 8 * 8;
    if (at > cache.size() || !startsWith(cache.subspan(at), kMagic)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(at);
}

} // namespace

std::vector<std::string> cachedPaths(std::span<const std::byte> cache, std::string_view name)
{
    std::vector<std::string> paths;
    const std::optional<std::size_t> at = headerAt(cache);
    if (!kOwnFlags || !at || cache.size() - *at < kHeaderSize) {
        return paths;
    }
    const std::span<const std::byte> data = cache.subspan(*at);
    const std::uint8_t order = numberAt<std::uint8_t>(data, kOrderAt);
    const std::uint64_t entries = numberAt<std::uint32_t>(data, kCountAt);
    if (order == kBigEndian || (order != 0 && order != kLittleEndian) ||
        entries > (data.size() - kHeaderSize) / kEntrySize) {
        return paths;
    }
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t entry = kHeaderSize + i * kEntrySize;
        if (numberAt<std::int32_t>(data, entry) != *kOwnFlags ||
            numberAt<std::uint64_t>(data, entry + kFeaturesAt) != 0) {
            continue;
        }
        if (!isNameAt(data, numberAt<std::uint32_t>(data, entry + kKeyAt), name)) {
            continue;
        }
        // A path that is not whole would make the loader search for it.
        const std::optional<std::string_view> value =
            stringAt(data, numberAt<std::uint32_t>(data, entry + kValueAt));
        if (value && value->starts_with('/')) {
            paths.emplace_back(*value);
        }
    }
    return paths;
}

std::vector<std::string> cachedPaths(std::string_view name)
{
    const OpenedFile opened = openWithoutWaiting(kCacheFile, O_RDONLY);
    if (!opened || !S_ISREG(opened.status.st_mode) || opened.status.st_size <= 0 ||
        static_cast<std::uint64_t>(opened.status.st_size) > kLongest) {
        return {};
    }
    std::vector<std::byte> cache(static_cast<std::size_t>(opened.status.st_size));
    std::size_t read = 0;
    while (read < cache.size()) {
        const ssize_t got = pread(opened.descriptor.get(), cache.data() + read, cache.size() - read,
                                  static_cast<off_t>(read));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return {}; // Cut short while it was read.
        }
        read += static_cast<std::size_t>(got);
    }
    return cachedPaths(cache, name);
}

} // namespace torvik
