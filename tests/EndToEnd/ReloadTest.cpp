// A host that loads and unloads the module again and again is left as it was.

#include "support/CertificateBuilder.h"
#include "support/ModuleTest.h"

#include <fstream>
#include <set>

#include <malloc.h>

namespace torvik::test {
namespace {

/// Of the C library's allocator. Under AddressSanitizer the leak check at exit stands in for this.
long heapInUse()
{
    // The allocator counts the small free blocks that it keeps at hand as in use. Filling that
    // cache to the brim makes it weigh the same each time.
    constexpr std::size_t kLargestCached = 1032;
    constexpr std::size_t kMoreThanCached = 16;
    for (std::size_t size = 8; size <= kLargestCached; size += 16) {
        const std::vector<Bytes> blocks(kMoreThanCached, Bytes(size));
    }
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<long>(heap.uordblks + heap.hblkhd);
}

long descriptors()
{
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
}

/// A name for each mapping of a file. The other mappings are the allocator's.
std::multiset<std::string> mappedFiles()
{
    std::multiset<std::string> files;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (const std::size_t path = line.find('/'); path != std::string::npos) {
            files.insert(line.substr(path));
        }
    }
    return files;
}

/// The parameter is MultiThreading mode.
class Reload : public ModuleTest, public testing::WithParamInterface<bool> {
protected:
    Reload()
    {
        set("MultiThreading", GetParam() ? 1 : 0);
        set("ZRIssuerCN", "a setting that is kept on the heap");
        for (const CK_OBJECT_CLASS half : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
            m_token.addObject({{CKA_CLASS, half},
                               {CKA_KEY_TYPE, CKK_RSA},
                               {CKA_ID, "id"},
                               {CKA_MODULUS, m_key.rsa().modulus},
                               {CKA_PUBLIC_EXPONENT, m_key.rsa().publicExponent}});
        }
    }

    /// Importing a certificate has the key container rules use libcrypto.
    void round(int number)
    {
        // The logs are slow, so only some rounds have them.
        std::filesystem::remove_all(Sandbox::configRoot() / "LOG");
        if (number % 10 == 0) {
            trace.enable();
            cardLog.enable();
        }
        CK_C_INITIALIZE_ARGS arguments{};
        arguments.flags = CKF_OS_LOCKING_OK;
        start(&arguments);
        const CK_SESSION_HANDLE session = openSession();
        login(session);
        const CK_OBJECT_HANDLE certificate = createObject(session, {{CKA_CLASS, CKO_CERTIFICATE},
                                                                    {CKA_TOKEN, true},
                                                                    {CKA_ID, "id"},
                                                                    {CKA_VALUE, m_certificate}});
        ASSERT_FALSE(m_token.objects({{CKA_APPLICATION, "CSP"}}).empty());
        requireOk(p11()->C_DestroyObject(session, certificate), "C_DestroyObject");
        requireOk(p11()->C_CloseAllSessions(1), "C_CloseAllSessions");
        requireOk(p11()->C_Finalize(nullptr), "C_Finalize");
        unload();
        // Without namespaces the segment also counts the processes that other tests have killed.
        ASSERT_FALSE(Sandbox::hasNamespaces() && lockSegment());
    }

private:
    ScriptedToken& m_token = addToken();
    TestKey m_key = KeyKind::Rsa;
    Bytes m_certificate = makeCertificate({.key = m_key});
};

TEST_P(Reload, ManyRoundsLeaveNothingBehind)
{
    constexpr int kRounds = TORVIK_RELOAD_ROUNDS;
    // The C library and libcrypto fill caches of their own at first.
    constexpr int kWarmUpRounds = 20;
    // Less than the smallest block in each round with the logs.
    constexpr long kSlack = 2000;

    for (int i = 0; i < kWarmUpRounds; ++i) {
        ASSERT_NO_FATAL_FAILURE(round(i));
    }
    const std::multiset<std::string> files = mappedFiles();
    const long open = descriptors();
    const long heap = heapInUse();

    for (int i = 0; i < kRounds; ++i) {
        ASSERT_NO_FATAL_FAILURE(round(i));
    }

    EXPECT_LT(heapInUse() - heap, kSlack);
    EXPECT_EQ(descriptors(), open);
    EXPECT_EQ(mappedFiles(), files);
    EXPECT_FALSE(files.contains(canonical(Module::builtPath())));
}

INSTANTIATE_TEST_SUITE_P(, Reload, testing::Bool(),
                         [](const auto& test) { return test.param ? "MultiThreading" : "Plain"; });

} // namespace
} // namespace torvik::test
