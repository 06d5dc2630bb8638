/*
 * Runs one set of bytes through the flat queries, whether or not they form a certificate. Queries
 * with outputs of varying length go through askTwice, which first asks with null buffers, then
 * allocates what was announced and asks again. The rest are called once, and their answers are
 * ignored because only crashes, overruns and side effects matter here.
 */
#include "EveryQuery.h"

#include "CertificateUtil/CertificateUtil.h"
#include "Multiplexer/KeyContainers/CertUtil_unix.h"

#include <array>
#include <cstdlib>
#include <vector>

namespace torvik::test {
namespace {

constexpr std::size_t kMaxOutputs = 3;

/// Calls `query(buffers, sizes)` for the sizes and then for the values.
template <typename Size, typename Query>
void askTwice(Query query)
{
    std::array<CK_BYTE*, kMaxOutputs> buffers{};
    std::array<Size, kMaxOutputs> sizes{};
    // Bytes that a query refuses are a normal outcome, so there is nothing more to check.
    if (!query(buffers.data(), sizes.data())) {
        return;
    }
    std::array<std::vector<CK_BYTE>, kMaxOutputs> room;
    for (std::size_t i = 0; i < kMaxOutputs; ++i) {
        room[i].resize(sizes[i]);
        buffers[i] = room[i].data();
    }
    // The second call overwrites the sizes, so the announced ones are kept for comparison. The
    // input has not changed, so a refusal or another size now is a contradiction.
    const auto announced = sizes;
    if (!query(buffers.data(), sizes.data()) || sizes != announced) {
        std::abort();
    }
}

} // namespace

void askEveryQuery(const std::uint8_t* der, std::size_t length)
{
    askTwice<CK_ULONG>([&](CK_BYTE** out, CK_ULONG* size) {
        return ParseCertificateKey(der, length, out[0], &size[0], out[1], &size[1]);
    });
    askTwice<CK_ULONG>([&](CK_BYTE** out, CK_ULONG* size) {
        return ParseCertificateECKey(der, length, reinterpret_cast<char*>(out[0]), &size[0], out[1],
                                     &size[1], out[2], &size[2]);
    });
    askTwice<CK_ULONG>([&](CK_BYTE** out, CK_ULONG* size) {
        return ParseCertificateValue(der, length, nullptr, nullptr, out[0], &size[0], out[1],
                                     &size[1]);
    });
    askTwice<CK_ULONG>([&](CK_BYTE** out, CK_ULONG* size) {
        return MakeCertificateLabel(der, length, out[0], size);
    });
    // This variant counts in 32 bits, which is why askTwice takes the size type as a parameter.
    askTwice<std::uint32_t>([&](CK_BYTE** out, std::uint32_t* size) {
        return MakeCertificateLabelEx(der, static_cast<std::uint32_t>(length), out[0], size);
    });

    CK_BYTE id[20];
    CK_ULONG idSize = sizeof id;
    MakeCertificateID(der, length, id, &idSize);
    MakeKeySpec(der, length);
    IsCert1LatestThanCert2(der, length, der, length);
    IsValidCertificate(der, length);
    IsIssuedByCA(der, length, der, length);
    IsSCLogonCertificate(der, length);
    IsZRAuthCertificate(der, length);
    IsZRIssuedCertificate(der, length, "ca");
}

} // namespace torvik::test
