#pragma once

// What the hosts of the linking tests do with a second copy of the module's file.

#include <torvik/cryptoki.h>

#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

namespace torvik::test {

/// Loads the copy as a plugin host would and prints its answers. The copy stays loaded, so its
/// unload work runs as the program exits.
inline void askSecondCopy(const char* path)
{
    void* copy = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (copy == nullptr) {
        std::printf("%s\n", dlerror());
        std::exit(1);
    }
    auto* getFunctionList =
        reinterpret_cast<decltype(C_GetFunctionList)*>(dlsym(copy, "C_GetFunctionList"));
    auto* initialize = reinterpret_cast<decltype(C_Initialize)*>(dlsym(copy, "C_Initialize"));
    auto* getInfo = reinterpret_cast<decltype(C_GetInfo)*>(dlsym(copy, "C_GetInfo"));
    CK_FUNCTION_LIST* functions = nullptr;
    CK_INFO info{};
    const CK_RV listed = getFunctionList(&functions);
    const CK_RV initialized = initialize(nullptr);
    std::printf("second copy: C_GetFunctionList 0x%lX, C_Initialize 0x%lX, C_GetInfo 0x%lX\n",
                listed, initialized, getInfo(&info));
}

} // namespace torvik::test
