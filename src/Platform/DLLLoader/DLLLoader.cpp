#include "Platform/DLLLoader/DLLLoader.h"

#include "Platform/File.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <link.h>

namespace {

/// Drops the loader's message, which the host would take for the failure of a call of its own.
int loaderFailure()
{
    dlerror();
    return -1;
}

enum class Entry { Absent, RegularFile, Other };

/// What the path names, seen on a descriptor that was opened without waiting and cannot make a
/// terminal the host's. Absent is what the loader passes over in a search: no file, or one that it
/// may not open.
Entry entryAt(const char* path)
{
    const torvik::Descriptor descriptor(
        torvik::openDescriptor(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!descriptor) {
        return errno == ENOENT || errno == ENOTDIR || errno == EACCES ? Entry::Absent
                                                                      : Entry::Other;
    }
    struct stat status {};
    return fstat(descriptor.get(), &status) == 0 && S_ISREG(status.st_mode) ? Entry::RegularFile
                                                                            : Entry::Other;
}

using SearchPath = std::unique_ptr<Dl_serinfo, decltype(&std::free)>;

/// The folders in which the loader looks for a name without '/' that the module hands it, in its
/// order: those of the run paths and of LD_LIBRARY_PATH as the program started with them, then the
/// system's. It tries subfolders for the processor in each first, which are not among them. Null
/// when it cannot tell.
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

/// What the loader comes upon first when it searches for the name. One that no folder has it may
/// still find through its cache, which only root can fill.
Entry searchFor(const char* name)
{
    const SearchPath folders = searchedFolders();
    if (!folders) {
        return Entry::Other;
    }
    for (const Dl_serpath& folder : std::span(&folders->dls_serpath[0], folders->dls_cnt)) {
        char path[PATH_MAX];
        const int length = std::snprintf(path, sizeof path, "%s/%s", folder.dls_name, name);
        const Entry entry =
            length >= 0 && std::cmp_less(length, sizeof path) ? entryAt(path) : Entry::Other;
        if (entry != Entry::Absent) {
            return entry;
        }
    }
    return Entry::Absent;
}

/// Whether the loader can read the library without waiting for ever. Opening a FIFO waits for a
/// writer, and reading a terminal for its user, while the caller may hold a semaphore that every
/// process of the machine needs. So a path must name a regular file, and so must a name without
/// '/' where the loader finds it first.
bool loadsWithoutWaiting(const char* path)
{
    if (std::strchr(path, '/') == nullptr) {
        return searchFor(path) != Entry::Other;
    }
    return entryAt(path) == Entry::RegularFile;
}

/// Null after a failure, of which no message is left behind.
void* load(const char* path, int mode)
{
    void* library = loadsWithoutWaiting(path) ? dlopen(path, mode) : nullptr;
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
