#include "Platform/DLLLoader/DLLLoader.h"

#include "Platform/DLLLoader/LoaderCache.h"
#include "Platform/File.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <elf.h>
#include <gnu/lib-names.h>
#include <link.h>
#include <unistd.h>

namespace {

/// Drops the loader's message, which the host would take for the failure of a call of its own.
int loaderFailure()
{
    dlerror();
    return -1;
}

enum class Entry { Absent, RegularFile, Other };

/// The module's own header, which the loader maps at the start of the module.
const ElfW(Ehdr) * ownHeader()
{
    static const ElfW(Ehdr)* const kHeader = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<const void*>(&ownHeader), &info) != 0
                   ? static_cast<const ElfW(Ehdr)*>(info.dli_fbase)
                   : nullptr;
    }();
    return kHeader;
}

/// Whether the file is a library for another kind of processor, such as one of the other word size
/// on a machine that runs both. The loader passes over such a file in a search.
bool isForAnotherProcessor(int descriptor)
{
    const ElfW(Ehdr)* own = ownHeader();
    ElfW(Ehdr) header{};
    return own != nullptr && pread(descriptor, &header, sizeof header, 0) == sizeof header &&
           std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
           (header.e_ident[EI_CLASS] != own->e_ident[EI_CLASS] ||
            header.e_machine != own->e_machine);
}

/// What the path names, seen on a descriptor that was opened without waiting. Absent is what the
/// loader passes over in a search: no file, one that it may not open, or a library for another
/// processor.
Entry entryAt(const char* path)
{
    const torvik::OpenedFile opened = torvik::openWithoutWaiting(path, O_RDONLY);
    if (!opened) {
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES ? Entry::Absent
                                                                      : Entry::Other;
    }
    if (!S_ISREG(opened.status.st_mode)) {
        return Entry::Other;
    }
    return isForAnotherProcessor(opened.descriptor.get()) ? Entry::Absent : Entry::RegularFile;
}

using SearchPath = std::unique_ptr<Dl_serinfo, decltype(&std::free)>;

/// The folders in which the loader would look for a name without '/' that the module gave it, in
/// its order: those of the run paths and of LD_LIBRARY_PATH as the program started with them, then
/// the system's, but not its cache, which it reads between the two. Null when it cannot tell.
SearchPath searchedFolders()
{
    const auto* self = reinterpret_cast<const void*>(&searchedFolders);
    Dl_info info{};
    void* module = nullptr;
    Dl_serinfo size{};
    SearchPath folders(nullptr, &std::free);
    if (dladdr1(self, &info, &module, RTLD_DL_LINKMAP) != 0 &&
        dlinfo(module, RTLD_DI_SERINFOSIZE, &size) == 0) {
        folders.reset(static_cast<Dl_serinfo*>(std::malloc(size.dls_size)));
    }
    if (folders) {
        *folders = size;
        if (dlinfo(module, RTLD_DI_SERINFO, folders.get()) != 0) {
            folders.reset();
        }
    }
    dlerror();
    return folders;
}

using FoundPath = char[PATH_MAX];

/// The system's folders as the loader has them, in its order, after every other folder of its
/// search; it looks in its cache before them. Other folders with names like theirs, such as
/// /usr/lib64 in LD_LIBRARY_PATH, are searched before the cache.
constexpr std::string_view kSystemFolders[] = {
#if defined(__x86_64__)
    "/lib/x86_64-linux-gnu",
    "/usr/lib/x86_64-linux-gnu",
#elif defined(__aarch64__)
    "/lib/aarch64-linux-gnu",
    "/usr/lib/aarch64-linux-gnu",
#endif
    "/lib",
    "/usr/lib",
};

/// Where the system's folders begin: where the search ends with them, all of them and in their
/// order; the end where it does not.
std::size_t firstSystemFolder(std::span<const Dl_serpath> folders)
{
    const std::size_t count = std::size(kSystemFolders);
    if (folders.size() < count) {
        return folders.size();
    }
    const std::size_t first = folders.size() - count;
    for (std::size_t i = 0; i < count; ++i) {
        if (kSystemFolders[i] != folders[first + i].dls_name) {
            return folders.size();
        }
    }
    return first;
}

/// What the name is in the folder, written into `found`.
Entry entryIn(const char* folder, const char* name, FoundPath& found)
{
    const int length = std::snprintf(found, sizeof found, "%s/%s", folder, name);
    return length >= 0 && std::cmp_less(length, sizeof found) ? entryAt(found) : Entry::Other;
}

/// The name that a loaded object's dynamic section gives it, if any.
std::string_view sonameOf(const dl_phdr_info& object)
{
    const ElfW(Dyn)* dynamic = nullptr;
    for (const ElfW(Phdr) & header : std::span(object.dlpi_phdr, object.dlpi_phnum)) {
        if (header.p_type == PT_DYNAMIC) {
            // The loader gives the addresses of what it mapped as numbers.
            // NOLINTNEXTLINE(performance-no-int-to-ptr)
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(object.dlpi_addr + header.p_vaddr);
        }
    }
    ElfW(Addr) strings = 0;
    ElfW(Addr) soname = 0;
    bool hasSoname = false;
    for (; dynamic != nullptr && dynamic->d_tag != DT_NULL; ++dynamic) {
        if (dynamic->d_tag == DT_STRTAB) {
            strings = dynamic->d_un.d_ptr;
        } else if (dynamic->d_tag == DT_SONAME) {
            soname = dynamic->d_un.d_val;
            hasSoname = true;
        }
    }
    if (!hasSoname || strings == 0) {
        return {};
    }
    // The loader has moved the address by the object's own unless the section is read-only, as
    // that of the system's virtual library is.
    if (strings < object.dlpi_addr) {
        strings += object.dlpi_addr;
    }
    return reinterpret_cast<const char*>(strings + soname); // NOLINT(performance-no-int-to-ptr)
}

/// The path of a loaded object that the loader would take for the name before it looked for a
/// file: one loaded by that name, or whose own name it is. Written into `found`.
const char* loadedAs(const char* name, FoundPath& found)
{
    struct Look {
        std::string_view name;
        FoundPath& found;
        bool matched;
    } look{name, found, false};
    dl_iterate_phdr(
        [](dl_phdr_info* object, std::size_t /*size*/, void* data) {
            Look& seen = *static_cast<Look*>(data);
            const std::string_view path = object->dlpi_name != nullptr ? object->dlpi_name : "";
            if (path.empty() || path.size() >= sizeof seen.found ||
                (path != seen.name && sonameOf(*object) != seen.name)) {
                return 0;
            }
            std::memcpy(seen.found, path.data(), path.size());
            seen.found[path.size()] = '\0';
            seen.matched = true;
            return 1;
        },
        &look);
    return look.matched ? found : nullptr;
}

/// The regular file that the loader comes upon first when it looks for the name, written into
/// `found`: a loaded object of that name, or the first file of the name in the folders of the run
/// paths and LD_LIBRARY_PATH, then in its cache, then in the system's folders. Null where the
/// first file of that name in a folder is of another kind, where none has the name, or where the
/// folders are not known. Only the first entry of the cache counts; where it names no file that
/// may be opened, the system's folders follow.
const char* searchFor(const char* name, FoundPath& found)
{
    if (const char* loaded = loadedAs(name, found)) {
        return loaded;
    }
    const SearchPath searched = searchedFolders();
    if (!searched) {
        return nullptr;
    }
    const std::span<const Dl_serpath> folders(&searched->dls_serpath[0], searched->dls_cnt);
    const std::size_t system = firstSystemFolder(folders);
    const auto inFolders = [&](std::span<const Dl_serpath> some) -> std::optional<const char*> {
        for (const Dl_serpath& folder : some) {
            const Entry entry = entryIn(folder.dls_name, name, found);
            if (entry != Entry::Absent) {
                return entry == Entry::RegularFile ? found : nullptr;
            }
        }
        return std::nullopt;
    };
    if (const auto first = inFolders(folders.first(system))) {
        return *first;
    }
    // The loader tries the first entry of its cache alone, and where that names no file it may
    // open, goes on to its folders.
    const std::vector<std::string> cached = torvik::cachedPaths(name);
    if (!cached.empty() && cached.front().size() < sizeof found) {
        const std::string& path = cached.front();
        const Entry entry = entryAt(path.c_str());
        if (entry != Entry::Absent) {
            std::memcpy(found, path.c_str(), path.size() + 1);
            return entry == Entry::RegularFile ? found : nullptr;
        }
    }
    return inFolders(folders.subspan(system)).value_or(nullptr);
}

/// What to hand the loader so that it reads the library without waiting for ever; null when it
/// could not. Opening a FIFO waits for a writer, and reading a terminal for its user, while the
/// caller may hold a semaphore that every process of the machine needs. So a path must name a
/// regular file. A name without '/' becomes the path of the regular file that the loader's own
/// search would find, and is never handed to the loader itself: given the name, it would look
/// first in subfolders of each folder for the processor, where a FIFO of that name could stand.
const char* loadablePath(const char* path, FoundPath& found)
{
    if (std::strchr(path, '/') == nullptr) {
        return searchFor(path, found);
    }
    return entryAt(path) == Entry::RegularFile ? path : nullptr;
}

/// Null after a failure, of which no message is left behind.
void* load(const char* path, int mode)
{
    FoundPath found;
    const char* loadable = loadablePath(path, found);
    void* library = loadable != nullptr ? dlopen(loadable, mode) : nullptr;
    dlerror();
    return library;
}

void* findWithUnderscore(SysLibraryHandle library, const char* symbol)
{
    char name[256];
    const std::size_t size = std::strlen(symbol) + 1;
    if (size >= sizeof name) {
        return nullptr; // Cut short, it could name another symbol.
    }
    name[0] = '_';
    std::memcpy(name + 1, symbol, size);
    return dlsym(library, name);
}

/// The symbol in a library that is already loaded; with a null name, in the process as a whole.
void* findInLoaded(const char* libraryName, const char* symbol)
{
    void* address = nullptr;
    if (void* library = dlopen(libraryName, RTLD_LAZY | RTLD_NOLOAD)) {
        address = dlsym(library, symbol);
        dlclose(library);
    }
    dlerror();
    return address;
}

/// True under the sanitizers too. A deeply bound library would free the host's blocks with the C
/// library's allocator.
bool hostReplacesMalloc()
{
    return findInLoaded(nullptr, "malloc") != findInLoaded(LIBC_SO, "malloc");
}

} // namespace

int SYS_dyn_LoadLibrary(SysLibraryHandle* library, const char* path)
{
    if (library == nullptr) {
        return -1;
    }
    *library = nullptr;
    // Without a path the loader would hand out the host program itself.
    if (path == nullptr || *path == '\0') {
        return -1;
    }
    *library = load(path, RTLD_NOW | RTLD_LOCAL);
    return *library != nullptr ? 0 : -1;
}

int SYS_dyn_CloseLibrary(SysLibraryHandle* library)
{
    if (library == nullptr || *library == nullptr) {
        return -1;
    }
    return dlclose(std::exchange(*library, nullptr)) == 0 ? 0 : loaderFailure();
}

int SYS_dyn_GetAddress(SysLibraryHandle* library, void** address, const char* symbol)
{
    if (address == nullptr) {
        return -1;
    }
    *address = nullptr;
    // A null handle would search the whole process and find the module's own entry points.
    if (library == nullptr || *library == nullptr || symbol == nullptr) {
        return -1;
    }
    *address = findWithUnderscore(*library, symbol);
    if (*address == nullptr) {
        *address = dlsym(*library, symbol);
        dlerror(); // Drops the message of either miss.
    }
    return *address != nullptr ? 0 : -1;
}

namespace torvik {

void* findInProcess(const char* symbol)
{
    return findInLoaded(nullptr, symbol);
}

SysLibraryHandle loadShieldedLibrary(const char* path, const char* contested)
{
    SysLibraryHandle library = nullptr;
    if (findInProcess(contested) == nullptr || hostReplacesMalloc()) {
        SYS_dyn_LoadLibrary(&library, path);
    } else {
        library = load(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    }
    return library;
}

bool inSameLibrary(const void* a, const void* b)
{
    Dl_info ofA{};
    Dl_info ofB{};
    return dladdr(a, &ofA) != 0 && dladdr(b, &ofB) != 0 && ofA.dli_fbase == ofB.dli_fbase;
}

bool isFirstToDefine(const void* address, const char* symbol)
{
    Dl_info info{};
    link_map* library = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&library), RTLD_DL_LINKMAP) == 0 ||
        library == nullptr) {
        return false;
    }
    // The list of loaded libraries begins with the program, whose definitions may be copies.
    for (const link_map* earlier = library->l_prev;
         earlier != nullptr && earlier->l_prev != nullptr; earlier = earlier->l_prev) {
        const void* found = findInLoaded(earlier->l_name, symbol);
        if (found != nullptr && inSameLibrary(found, earlier->l_ld)) {
            return false;
        }
    }
    return true;
}

} // namespace torvik
