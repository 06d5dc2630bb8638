#include "EndToEnd/Shell.h"
#include "support/ModuleTest.h"

namespace torvik::test {
namespace {

using Install = ModuleTest;

TEST_F(Install, GivesACProgramAllThatItNeeds)
{
    addSoftHsm();
    // DESTDIR also catches a folder that was configured as an absolute path.
    EXPECT_TRUE(succeeds("DESTDIR=$PWD " TORVIK_INSTALL_COMMAND " --prefix /prefix\n"
                         "cc=(" TORVIK_COMPILE_COMMAND ")\n"
                         R"sh(
        lib=$(dirname "$(find "$PWD" -name libtorvik-pkcs11.so)")
        "${cc[@]}" -std=c99 -Wall -Wextra -Wpedantic -Werror -o application \
            -I prefix/include -L "$lib" -Wl,-rpath,"$lib" -ltorvik-pkcs11
        ./application >output)sh"));

    EXPECT_EQ(readFile(Sandbox::folder() / "output"),
              "softhsm2: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
}

} // namespace
} // namespace torvik::test
