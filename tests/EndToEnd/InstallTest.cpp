#include "EndToEnd/Shell.h"
#include "support/ModuleTest.h"

namespace torvik::test {
namespace {

/// A file that the test overwrites, or makes, outside its sandbox. At the end of its scope, it is
/// as it was before, or gone if there was none.
class Restored {
public:
    explicit Restored(std::filesystem::path path)
        : m_path(std::move(path)), m_existed(std::filesystem::exists(m_path)),
          m_content(readFile(m_path))
    {
    }

    ~Restored()
    {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
        if (m_existed) {
            EXPECT_NO_THROW(writeFile(m_path, m_content)) << m_path;
        }
    }

    Restored(const Restored&) = delete;
    Restored& operator=(const Restored&) = delete;

private:
    std::filesystem::path m_path;
    bool m_existed;
    std::string m_content;
};

using Install = ModuleTest;

TEST_F(Install, GivesACProgramAllThatItNeeds)
{
    addSoftHsm();
    // The install lists the files that it wrote in the build folder.
    const Restored manifest(TORVIK_INSTALL_MANIFEST);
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
