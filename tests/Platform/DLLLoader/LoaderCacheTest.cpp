// The system loader's cache, and the file that a library name without '/' loads.

#include "Platform/DLLLoader/LoaderCache.h"
#include "support/ChildProcess.h"
#include "support/Sandbox.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using torvik::test::ChildProcess;
using torvik::test::Sandbox;

constexpr std::int32_t kThisProcessor = 0x0303; ///< An x86-64 library.
// Lacks the 0x0300 bits that mark an x86-64 library, so the reader must pass over such entries.
constexpr std::int32_t k32Bit = 0x0003;
constexpr std::uint64_t kGlibcHwcaps = std::uint64_t{1} << 62; ///< A processor subfolder's.

struct CacheEntry {
    std::string name;
    std::string path;
    std::int32_t flags = kThisProcessor;
    std::uint64_t features = 0;
};

// Writes the number's own bytes in the machine's order. The argument's type fixes the width, 4
// bytes for uint32_t and 8 for uint64_t, so callers cast where the format demands it.
template <typename Number>
void append(std::string& bytes, Number number)
{
    bytes.append(reinterpret_cast<const char*>(&number), sizeof number);
}

/// A cache as ldconfig writes one: the header, the entries, and their strings, whose offsets count
/// from the header; with `old`, behind an empty table of the old kind.
std::string cacheOf(const std::vector<CacheEntry>& entries, bool old = false)
{
    // The header is 20 bytes of magic, 4 of entry count, 4 of string size, 4 that begin with the
    // byte order (2 is little-endian) and 16 zeros: 48. An entry is flags, name, path and a zero
    // word of 4 bytes each, then 8 of features: 24.
    constexpr std::uint32_t kHeader = 48;
    constexpr std::uint32_t kEntry = 24;
    std::string strings;
    std::string table;
    const auto stringAt = [&](const std::string& text) {
        // The table's final size is known beforehand, so offsets can be given while it is still
        // being built. With two entries the first name stands at 48 + 2 * 24 = 96; if it is
        // "liba.so", it takes 8 bytes with its nul and its path follows at 104.
        const auto at =
            static_cast<std::uint32_t>(kHeader + entries.size() * kEntry + strings.size());
        strings.append(text).push_back('\0');
        return at;
    };
    for (const CacheEntry& entry : entries) {
        append(table, entry.flags);
        append(table, stringAt(entry.name));
        append(table, stringAt(entry.path));
        append(table, std::uint32_t{0});
        append(table, entry.features);
    }
    // The old magic and its padding take 12 bytes and the entry count 4, here 0, so the new header
    // follows at 16. The explicit length keeps the nuls in the string.
    std::string cache = old ? std::string("ld.so-1.7.0\0\0\0\0\0", 16) : "";
    cache += "glibc-ld.so.cache1.1";
    append(cache, static_cast<std::uint32_t>(entries.size()));
    append(cache, static_cast<std::uint32_t>(strings.size()));
    cache += std::string("\2\0\0\0", 4);
    cache += std::string(16, '\0');
    return cache + table + strings;
}

std::vector<std::string> pathsIn(const std::string& cache, std::string_view name)
{
    return torvik::cachedPaths(std::as_bytes(std::span(cache.data(), cache.size())), name);
}

TEST(LoaderCache, GivesThisProcessorsEntriesOfTheNameInOrder)
{
    // Two of the seven may come back. The others drop out, in turn, for their flags, their
    // processor subfolder, a longer name, an empty path and a path without a leading '/'.
    const std::vector<CacheEntry> entries = {
        {"libx.so", "/32/libx.so", k32Bit},
        {"libx.so", "/v3/libx.so", kThisProcessor, kGlibcHwcaps},
        {"libx.so", "/first/libx.so"},
        {"libxy.so", "/other/libxy.so"},
        {"libx.so", "/second/libx.so"},
        {"libx.so", ""},
        {"libx.so", "relative/libx.so"},
    };
    for (const bool old : {false, true}) {
        EXPECT_THAT(pathsIn(cacheOf(entries, old), "libx.so"),
                    ElementsAre("/first/libx.so", "/second/libx.so"))
            << (old ? "behind the old kind" : "alone");
    }
    EXPECT_THAT(pathsIn(cacheOf(entries), "libx"), IsEmpty());
}

TEST(LoaderCache, ABrokenCacheIsEmpty)
{
    const std::string whole = cacheOf({{"liba.so", "/a/liba.so"}, {"libx.so", "/x/libx.so"}});
    // Cut anywhere, it gives nothing but what it holds.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        for (const std::string& path : pathsIn(whole.substr(0, size), "libx.so")) {
            EXPECT_EQ(path, "/x/libx.so") << "cut at " << size;
        }
    }
    // Overwrites bytes without changing the length, so the offsets elsewhere still hold.
    const auto changed = [&](std::size_t at, std::string_view bytes) {
        std::string cache = whole;
        cache.replace(at, bytes.size(), bytes);
        return cache;
    };
    // The second entry, the one asked for, starts at 48 + 24 = 72, with its name's offset at 76
    // and its path's at 80; the entry count is at 20 and the byte order at 28. The whole cache is
    // 134 bytes long, so an offset of 0xffff lies far outside. It ends with that entry's path, so
    // dropping one byte takes away the path's nul.
    const struct {
        const char* what;
        std::string cache;
    } broken[] = {
        {"more entries than it holds", changed(20, std::string("\xff\xff\xff\x0f", 4))},
        {"a name beyond its end", changed(48 + 24 + 4, std::string("\xff\xff\x00\x00", 4))},
        {"a path beyond its end", changed(48 + 24 + 8, std::string("\x00\x00\x00\x80", 4))},
        {"the other byte order", changed(28, std::string("\3", 1))},
        {"a path without its end", whole.substr(0, whole.size() - 1)},
        {"another magic", changed(0, "glibc-ld.so.cache1.0")},
        {"an old kind's table that says it is longer than the file",
         std::string("ld.so-1.7.0\0\xff\xff\xff\xff", 16) + whole},
    };
    for (const auto& [what, cache] : broken) {
        EXPECT_THAT(pathsIn(cache, "libx.so"), IsEmpty()) << what;
    }
}

TEST(LoaderCache, TakesTimeInProportionToItsSize)
{
    // Every entry's name and path begin at the last byte, which ends no string.
    constexpr std::size_t kEntries = 40'000;
    std::string cache = cacheOf({});
    cache.replace(20, 4, std::string(reinterpret_cast<const char*>(&kEntries), 4));
    // The strings begin behind the table, at 48 + 40000 * 24 = 960048, and the 1048576 bytes of
    // 'x' appended there hold no nul. A reader that searched them afresh for each name would go
    // through some 42 thousand million bytes.
    const auto last = static_cast<std::uint32_t>(48 + kEntries * 24);
    for (std::size_t i = 0; i < kEntries; ++i) {
        append(cache, kThisProcessor);
        append(cache, last);
        append(cache, last);
        append(cache, std::uint32_t{0});
        append(cache, std::uint64_t{0});
    }
    cache.append(std::size_t{1} << 20, 'x');
    // std::clock counts processor time, so waiting on a busy machine does not count against the
    // limit of a fifth of a second.
    const std::clock_t began = std::clock();
    EXPECT_THAT(pathsIn(cache, "libx.so"), IsEmpty());
    EXPECT_LT(std::clock() - began, CLOCKS_PER_SEC / 5) << "processor time";
}

/// What the module loads for the name in a process started with LD_LIBRARY_PATH, and what the
/// system's loader does with `alsoLoader`, each a path or "-"; nothing when the process does not
/// end at once. The process changes its mounts as the probe's words say.
std::optional<std::vector<std::string>> loadedFor(const std::string& name,
                                                  const std::vector<std::string>& words,
                                                  const fs::path& libraryPath = {})
{
    int ends[2];
    // With O_CLOEXEC neither end survives the exec; what does is the copy that dup2 makes as
    // standard output.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    ChildProcess probe([&] {
        dup2(ends[1], STDOUT_FILENO);
        // Cleared when no path is given, so that a value inherited from the test's own environment
        // has no say.
        if (libraryPath.empty()) {
            unsetenv("LD_LIBRARY_PATH");
        } else {
            setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
        }
        std::vector<const char*> arguments = {LOADER_PROBE, name.c_str()};
        for (const std::string& word : words) {
            arguments.push_back(word.c_str());
        }
        arguments.push_back(nullptr);
        execv(LOADER_PROBE, const_cast<char* const*>(arguments.data()));
        // Reached only when execv fails; the non-zero status then makes the result empty.
        return 127;
    });
    // While the parent held this end open, the reads below would never see the end of the output.
    close(ends[1]);
    // The output is read only after the probe has ended, so it must fit in the pipe's buffer. More
    // than that would block the probe until its time is up.
    const std::optional<int> status = probe.wait(10s);
    std::string text;
    char block[4096];
    for (ssize_t size = 0; status && (size = read(ends[0], block, sizeof block)) > 0;) {
        text.append(block, static_cast<std::size_t>(size));
    }
    close(ends[0]);
    // An empty status differs from 0 too, so a timeout and a failed probe both give nothing.
    if (status != 0) {
        return std::nullopt;
    }
    std::vector<std::string> lines;
    // The text "/a\n-\n" gives "/a" and "-": its final newline starts no empty line. A last line
    // without a newline is kept as well.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Runs the probe against caches, folders and mounts of the test's own making. The helpers write
// the files and build the words; the mounts themselves are made later, in the process that
// `loadedFor` starts. Where there are no namespaces, SetUp skips the test before its body runs.
class BareNames : public testing::Test {
protected:
    void SetUp() override
    {
        if (!Sandbox::hasNamespaces()) {
            GTEST_SKIP() << "needs a mount namespace";
        }
        fs::create_directories(m_cached);
        fs::copy_file(SAMPLE_LIBRARY, m_cached / "libx.so");
    }

    /// The words that put a cache of these entries in place of the system's.
    std::vector<std::string> withCache(const std::string& cache) const
    {
        // Each call writes the same file, so words from an earlier call then lead to the newer
        // cache.
        const fs::path file = Sandbox::folder() / "ld.so.cache";
        torvik::test::writeFile(file, cache);
        return {"bind", file, "/etc/ld.so.cache"};
    }

    std::string cachedLibrary() const { return m_cached / "libx.so"; }

    /// The words, then those that add a copy of the library to the system's folder of this
    /// processor, seen through an overlay by the probe alone, then the last word, if any.
    std::vector<std::string> withSystemCopy(std::vector<std::string> words,
                                            const std::string& last) const
    {
        const fs::path upper = Sandbox::folder() / "upper";
        const fs::path work = Sandbox::folder() / "work";
        fs::create_directories(upper);
        fs::create_directories(work);
        // A test may come here more than once, and copy_file would throw on a file that is already
        // there.
        fs::copy_file(SAMPLE_LIBRARY, upper / "libx.so", fs::copy_options::skip_existing);
        words.insert(words.end(), {"overlay", "/usr/lib/x86_64-linux-gnu", upper, work});
        if (!last.empty()) {
            words.push_back(last);
        }
        return words;
    }

    // Canonical, so that it can equal the path reported for the loaded file even if the sandbox
    // lies behind a link. It is set before SetUp runs, so the sandbox folder must exist by then.
    const fs::path m_cached = fs::canonical(Sandbox::folder()) / "cached";
};

TEST_F(BareNames, ANameThatOnlyTheCacheHasLoadsItsFilePastFifosInTheProcessorsFolders)
{
    // Given the name, the loader would open each of these before it looked in its cache.
    const fs::path folder = Sandbox::folder() / "library-path";
    for (const char* sub :
         {"glibc-hwcaps/x86-64-v4", "glibc-hwcaps/x86-64-v3", "glibc-hwcaps/x86-64-v2",
          "tls/x86_64", "tls/haswell", "tls", "x86_64", "haswell"}) {
        torvik::test::makeUnending(folder / sub / "libx.so", torvik::test::Unending::Fifo);
    }
    // A probe stuck on a FIFO would not end in time and would give nothing, which fails here just
    // as a wrong path does.
    EXPECT_THAT(loadedFor("libx.so", withCache(cacheOf({{"libx.so", cachedLibrary()}})), folder),
                testing::Optional(ElementsAre(cachedLibrary())));
}

TEST_F(BareNames, TheCacheComesBeforeTheSystemsFoldersAsForTheLoader)
{
    std::vector<std::string> words = withCache(cacheOf({{"libx.so", cachedLibrary()}}));
    const auto loaded = loadedFor("libx.so", withSystemCopy(words, "loader"));
    // A failed run does not say why it failed. The second one asks for the overlay and nothing
    // else; only if that fails too is the test skipped.
    if (!loaded && loadedFor("libx.so", withSystemCopy({}, "")) == std::nullopt) {
        GTEST_SKIP() << "needs an overlay file system";
    }
    EXPECT_THAT(loaded, testing::Optional(ElementsAre(cachedLibrary(), cachedLibrary())));
    // Without the cache's entry, the first system folder has it, whichever name it has there.
    const auto fromSystem = loadedFor("libx.so", withSystemCopy(withCache(cacheOf({})), "loader"));
    ASSERT_TRUE(fromSystem && fromSystem->size() == 2);
    EXPECT_EQ((*fromSystem)[0], (*fromSystem)[1]);
    EXPECT_THAT((*fromSystem)[0], testing::EndsWith("/x86_64-linux-gnu/libx.so"));
}

TEST_F(BareNames, EachFileIsTheOneThatTheLoaderTakes)
{
    if (loadedFor("libx.so", withSystemCopy({}, "")) == std::nullopt) {
        GTEST_SKIP() << "needs an overlay file system";
    }
    const fs::path other = fs::canonical(Sandbox::folder()) / "other";
    fs::create_directories(other);
    fs::copy_file(SAMPLE_LIBRARY, other / "libx.so");
    // Never created, so the cache entry that names it leads to a missing file.
    const fs::path gone = Sandbox::folder() / "gone" / "libx.so";
    // Loaded by the program by its path, with libx.so as its own name.
    const fs::path loaded = fs::canonical(Sandbox::folder()) / "loaded" / "libx.so";
    fs::create_directories(loaded.parent_path());
    fs::copy_file(NAMED_LIBRARY, loaded);
    // /lib may be a link to /usr/lib, and the first folder is the one in /lib.
    const testing::Matcher<std::string> system = testing::EndsWith("/x86_64-linux-gnu/libx.so");
    // A copy in /usr/lib64, which is no system folder of the loader's.
    const fs::path lib64Upper = Sandbox::folder() / "lib64-upper";
    const fs::path lib64Work = Sandbox::folder() / "lib64-work";
    fs::create_directories(lib64Upper);
    fs::create_directories(lib64Work);
    fs::copy_file(SAMPLE_LIBRARY, lib64Upper / "libx.so");
    // A copy in the system's folder is there in each case, so the expected file has to win against
    // it or, in the first case, be it. The same matcher is applied to the module's answer and to
    // the loader's, so both must fit it.
    const struct {
        const char* what;
        std::vector<CacheEntry> entries;
        std::vector<std::string> words;
        const char* libraryPath;
        testing::Matcher<std::string> expected;
    } cases[] = {
        {"the first entry's file is gone: the system's folders, not the second entry",
         {{"libx.so", gone}, {"libx.so", other / "libx.so"}},
         {},
         nullptr,
         system},
        {"a folder of LD_LIBRARY_PATH named like a system one comes before the cache",
         {{"libx.so", cachedLibrary()}},
         {"overlay", "/usr/lib64", lib64Upper, lib64Work},
         "/usr/lib64",
         std::string("/usr/lib64/libx.so")},
        {"a library that the program loaded by its path comes before any search",
         {{"libx.so", cachedLibrary()}},
         {"preload", loaded},
         nullptr,
         std::string(loaded)},
    };
    for (const auto& [what, entries, words, libraryPath, expected] : cases) {
        std::vector<std::string> all = withCache(cacheOf(entries));
        // The cache goes in first, then the case's own words, then the overlay, with `loader` at
        // the very end.
        all.insert(all.end(), words.begin(), words.end());
        EXPECT_THAT(loadedFor("libx.so", withSystemCopy(all, "loader"),
                              libraryPath != nullptr ? fs::path(libraryPath) : fs::path()),
                    testing::Optional(ElementsAre(expected, expected)))
            << what;
    }
}

TEST_F(BareNames, TheProbesMountsShowNowhereElse)
{
    // A mount whose mounts below it show in every namespace that is copied from this one.
    const fs::path shared = Sandbox::folder() / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(mount("tmpfs", shared.c_str(), "tmpfs", 0, nullptr), 0);
    ASSERT_EQ(mount(nullptr, shared.c_str(), nullptr, MS_SHARED, nullptr), 0);
    torvik::test::writeFile(shared / "ld.so.cache", "");
    // st_rdev is the number of the device that a node stands for. A regular file and /dev/null
    // differ in it, so a bind mount that spread out of the probe would change the value seen here.
    struct stat before {};
    ASSERT_EQ(stat((shared / "ld.so.cache").c_str(), &before), 0);
    EXPECT_TRUE(loadedFor("libx.so", {"bind", "/dev/null", shared / "ld.so.cache"}));
    struct stat after {};
    ASSERT_EQ(stat((shared / "ld.so.cache").c_str(), &after), 0);
    EXPECT_EQ(after.st_rdev, before.st_rdev) << "the probe's mount shows here";
    umount2(shared.c_str(), MNT_DETACH);
}

TEST_F(BareNames, ANameFoundNowhereIsLeftOut)
{
    // The cache is sound but names another library, so the module and the loader must both answer
    // "-".
    std::vector<std::string> words = withCache(cacheOf({{"liby.so", cachedLibrary()}}));
    words.emplace_back("loader");
    EXPECT_THAT(loadedFor("libx.so", words), testing::Optional(ElementsAre("-", "-")));
}

TEST_F(BareNames, ACacheEntryCountsOnlyForThisProcessorAndAWholePath)
{
    const fs::path fifo = Sandbox::folder() / "fifo" / "libx.so";
    torvik::test::makeUnending(fifo, torvik::test::Unending::Fifo);
    // An entry for another processor or with a relative path is passed over, but the first one
    // that counts decides: with the FIFO in front, the good second entry is not tried. There is no
    // `loader` word, so only the module answers and each result is a single line.
    const struct {
        const char* what;
        std::vector<CacheEntry> entries;
        std::string expected;
    } cases[] = {
        {"a 32-bit entry first",
         {{"libx.so", "/lib32/libx.so", k32Bit}, {"libx.so", cachedLibrary()}},
         cachedLibrary()},
        {"a path that does not begin with '/' first",
         {{"libx.so", "libx.so"}, {"libx.so", cachedLibrary()}},
         cachedLibrary()},
        // The loader would wait on it for ever.
        {"a FIFO first", {{"libx.so", fifo}, {"libx.so", cachedLibrary()}}, "-"},
    };
    for (const auto& [what, entries, expected] : cases) {
        EXPECT_THAT(loadedFor("libx.so", withCache(cacheOf(entries))),
                    testing::Optional(ElementsAre(expected)))
            << what;
    }
}

TEST_F(BareNames, ABrokenCacheCountsAsEmptyAndHoldsNothingUp)
{
    const std::string good = cacheOf({{"libx.so", cachedLibrary()}});
    const fs::path fifo = Sandbox::folder() / "fifo-cache";
    torvik::test::makeUnending(fifo, torvik::test::Unending::Fifo);
    const fs::path empty = Sandbox::folder() / "empty-etc";
    fs::create_directories(empty);
    // The probe must answer "-" within its time limit, though opening the FIFO could wait for ever
    // and /dev/zero has no end. The empty folder laid over /etc takes the cache file away
    // altogether. In the last case the 48-byte header still counts one entry, whose 24 bytes are
    // all 0xff, so both its offsets point far outside.
    const struct {
        const char* cache;
        std::vector<std::string> words;
    } broken[] = {
        {"missing", {"bind", empty, "/etc"}},
        {"a FIFO", {"bind", fifo, "/etc/ld.so.cache"}},
        {"a device", {"bind", "/dev/zero", "/etc/ld.so.cache"}},
        {"cut short", withCache(good.substr(0, good.size() / 2))},
        {"pointing outside itself", withCache(good.substr(0, 48) + std::string(24, '\xff'))},
    };
    for (const auto& [cache, words] : broken) {
        EXPECT_THAT(loadedFor("libx.so", words), testing::Optional(ElementsAre("-"))) << cache;
    }
}

} // namespace
