#include "Multiplexer/Core/SessionCall.h"

using namespace torvik;

namespace {

/// A buffer for random bytes, which may become a key and are never shown.
class RandomBytes final : public Argument {
public:
    RandomBytes(CK_BYTE_PTR bytes, CK_ULONG length) : m_bytes(bytes), m_length(length) {}
    auto forwarded() const { return std::tuple(m_bytes, m_length); }

    void describeEntry(Format& format) const noexcept override { format << m_bytes << m_length; }

    void describeExit(Format& format, const Call& /*call*/, CK_RV /*rv*/) const noexcept override
    {
        format << m_bytes << kMasked;
    }

private:
    CK_BYTE_PTR m_bytes;
    CK_ULONG m_length;
};

} // namespace

constexpr EntryPoint kSeedRandom{
    .name = "C_SeedRandom",
    .entry = "-->\n   hSession  = %ld (%ld),\n   pSeed     = %p (%s),\n   ulSeedLen = %ld\n   ",
    .exit = kNoOutput,
    .failure = "### C_SeedRandom FAILED\n",
};

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen)
{
    return routeSession<CK_C_SeedRandom>(kSeedRandom, hSession,
                                         Input(pSeed, ulSeedLen, Shown::Never));
}

constexpr EntryPoint kGenerateRandom{
    .name = "C_GenerateRandom",
    .entry = "-->\n   hSession    = %ld (%ld),\n   pRandomData = %p,\n   ulRandomLen = %ld\n   ",
    .exit = "<--\n    pRandomData = %p (%s)\n   ",
    .failure = "### C_GenerateRandom FAILED\n",
};

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    return routeSession<CK_C_GenerateRandom>(kGenerateRandom, hSession,
                                             RandomBytes(pRandomData, ulRandomLen));
}
