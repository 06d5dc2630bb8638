/*
 * Loads, queries and closes shared libraries through the SYS_dyn calls and checks what each leaves
 * behind. One helper does the symbol lookups: it starts from a non-null address, so that a refusal
 * has to clear it, and looks for a leftover dlerror message. Loads that could hang on a FIFO or an
 * endless file run in a child process with a time limit.
 */
#include "Platform/DLLLoader/DLLLoader.h"
#include "support/ChildProcess.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>

#include <string>

#include <dlfcn.h>
#include <gnu/lib-names.h>

namespace {

namespace fs = std::filesystem;
using torvik::test::ChildProcess;
using torvik::test::Sandbox;
using torvik::test::Unending;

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
    // RTLD_NOLOAD gives a handle only for a library that is still in memory, so null proves that
    // the close unloaded it.
    EXPECT_EQ(dlopen(SAMPLE_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(SYS_dyn_CloseLibrary(&library), -1);
}

TEST(Loader, NoLibraryIsNotTheWholeProcess)
{
    // glibc's dlsym takes a null handle for RTLD_DEFAULT and would find getpid there, so the
    // refusal has to come before that call.
    EXPECT_EQ(lookUp(nullptr, "getpid"), -1);
}

TEST(Loader, AFailedLoadLeavesNoHandleAndNoMessage)
{
    for (const char* path : std::initializer_list<const char*>{"/no/such/library.so",
                                                               UNRESOLVED_LIBRARY, "", nullptr}) {
        SCOPED_TRACE(path);
        // Starts non-null, so that the check below shows the failed load itself cleared it.
        SysLibraryHandle library = &library;
        EXPECT_EQ(SYS_dyn_LoadLibrary(&library, path), -1);
        EXPECT_EQ(library, nullptr);
        EXPECT_STREQ(dlerror(), nullptr);
    }
}

TEST(Loader, RefusesAtOnceWhatIsNoRegularFile)
{
    const fs::path folder = Sandbox::folder();
    torvik::test::makeUnending(folder / "fifo", Unending::Fifo);
    torvik::test::makeUnending(folder / "zeros", Unending::Zeros);
    fs::create_symlink(folder / "fifo", folder / "link to a fifo");
    fs::create_symlink(SAMPLE_LIBRARY, folder / "link to a library");
    // Opening a FIFO to read waits for a writer, so a hang must be confined to a child.
    // Expectations that fail in the child do not reach the parent's results; the exit status
    // carries them over.
    ChildProcess loader([&] {
        for (const fs::path& path : {folder / "fifo", folder / "zeros", folder / "link to a fifo",
                                     folder, fs::path("/dev/null")}) {
            SysLibraryHandle library = &library;
            EXPECT_EQ(SYS_dyn_LoadLibrary(&library, path.c_str()), -1) << path;
            EXPECT_EQ(library, nullptr);
            EXPECT_STREQ(dlerror(), nullptr);
        }
        // A link to a library is no obstacle, nor is a name that the loader looks for itself.
        for (const fs::path& name : {folder / "link to a library", fs::path(LIBM_SO)}) {
            SysLibraryHandle library = nullptr;
            EXPECT_EQ(SYS_dyn_LoadLibrary(&library, name.c_str()), 0) << name;
            SYS_dyn_CloseLibrary(&library);
        }
        return testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(loader.wait(std::chrono::seconds(10)), 0);
}

} // namespace
