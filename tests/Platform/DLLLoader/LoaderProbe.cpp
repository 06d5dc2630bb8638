// Loads the library named in the first argument as the module does, and writes the path of the
// file that was loaded, or "-". Further arguments, in order, change its mounts first, in a mount
// namespace of its own and once the program has started, so that its own libraries were found as
// usual: "bind FROM TO", and "overlay FOLDER UPPER WORK", which adds the files of UPPER to FOLDER.
// "preload PATH" has the program load that file itself first. "loader" then also writes what the
// system's loader loads for that name. Its mounts are private before it makes any, so that none
// shows outside its namespace.

#include "Platform/DLLLoader/DLLLoader.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <dlfcn.h>
#include <link.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

const char* pathOf(void* library)
{
    link_map* map = nullptr;
    return library != nullptr && dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 ? map->l_name : "-";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 2;
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return 5;
    }
    bool alsoLoader = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "bind" && i + 2 < argc) {
            if (mount(argv[i + 1], argv[i + 2], nullptr, MS_BIND, nullptr) != 0) {
                return 3;
            }
            i += 2;
        } else if (word == "overlay" && i + 3 < argc) {
            const std::string options = std::string("lowerdir=") + argv[i + 1] +
                                        ",upperdir=" + argv[i + 2] + ",workdir=" + argv[i + 3];
            if (mount("overlay", argv[i + 1], "overlay", 0, options.c_str()) != 0) {
                return 4;
            }
            i += 3;
        } else if (word == "preload" && i + 1 < argc) {
            if (dlopen(argv[i + 1], RTLD_NOW | RTLD_LOCAL) == nullptr) {
                return 6;
            }
            i += 1;
        } else if (word == "loader") {
            alsoLoader = true;
        } else {
            return 2;
        }
    }
    SysLibraryHandle library = nullptr;
    SYS_dyn_LoadLibrary(&library, argv[1]);
    std::printf("%s\n", pathOf(library));
    if (alsoLoader) {
        std::printf("%s\n", pathOf(dlopen(argv[1], RTLD_NOW | RTLD_LOCAL)));
    }
    std::fflush(stdout);
    _exit(0);
}
