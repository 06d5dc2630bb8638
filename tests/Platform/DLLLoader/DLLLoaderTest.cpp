#include "Platform/DLLLoader/DLLLoader.h"

#include <gtest/gtest.h>

#include <string>

#include <dlfcn.h>

namespace {

/// The integer that the symbol names, or -1 after a clean refusal.
int lookUp(SysLibraryHandle library, const char* symbol)
{
    void* address = &library;
    const int result = SYS_dyn_GetAddress(&library, &address, symbol);
    EXPECT_EQ(result, address != nullptr ? 0 : -1);
    EXPECT_STREQ(dlerror(), nullptr);
    return address != nullptr ? *static_cast<int*>(address) : -1;
}

TEST(Loader, FindsSymbolsUnderscoreFirstAndUnloads)
{
    SysLibraryHandle library = nullptr;
    ASSERT_EQ(SYS_dyn_LoadLibrary(&library, SAMPLE_LIBRARY), 0);
    EXPECT_EQ(lookUp(library, "twin"), 3);
    EXPECT_EQ(lookUp(library, "plain"), 1);
    EXPECT_EQ(lookUp(library, "absent"), -1);
    EXPECT_EQ(lookUp(library, std::string(255, 'x').c_str()), -1);
    EXPECT_EQ(lookUp(library, nullptr), -1);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "plain"), nullptr) << "the host sees the library's symbols";

    EXPECT_EQ(SYS_dyn_CloseLibrary(&library), 0);
    EXPECT_EQ(library, nullptr);
    EXPECT_EQ(dlopen(SAMPLE_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(SYS_dyn_CloseLibrary(&library), -1);
}

TEST(Loader, NoLibraryIsNotTheWholeProcess)
{
    EXPECT_EQ(lookUp(nullptr, "getpid"), -1);
}

TEST(Loader, AFailedLoadLeavesNoHandleAndNoMessage)
{
    for (const char* path : std::initializer_list<const char*>{"/no/such/library.so",
                                                               UNRESOLVED_LIBRARY, "", nullptr}) {
        SCOPED_TRACE(path);
        SysLibraryHandle library = &library;
        EXPECT_EQ(SYS_dyn_LoadLibrary(&library, path), -1);
        EXPECT_EQ(library, nullptr);
        EXPECT_STREQ(dlerror(), nullptr);
    }
}

} // namespace
