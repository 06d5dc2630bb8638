// The encryption of data kept in a segment. Its key comes from the segment's name and header, so
// it hides the data from a casual look, not from anyone who can attach.

#include "Platform/CryptoTools/CryptoTools.h"
#include "Platform/CryptoTools/Wiped.h"
#include "Platform/ShareMemory/Segment.h"
#include "Platform/ShareMemory/ShareMemory.h"

#include <array>
#include <cstdlib>
#include <cstring>

using namespace torvik;

namespace {

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

// Arbitrary and not secret, but all processes that share a segment must agree on them.
constexpr Bytes16 g_pbDerivator{0x12, 0xBB, 0x21, 0xD8, 0xDA, 0xCD, 0x87, 0xCB,
                                0x5B, 0x22, 0x41, 0xAA, 0xD0, 0xAB, 0x81, 0x1D};
constexpr Bytes16 kIvMask{0x2F, 0xE0, 0x5F, 0xBF, 0x9D, 0xE0, 0x6C, 0x95,
                          0x8B, 0x4D, 0x44, 0x25, 0xEE, 0xBE, 0x36, 0x31};

void digestName(const char* objectName, Bytes32& digest)
{
    Wiped<SHA256_CTX> context;
    SYS_SHA256_Init(&context);
    SYS_SHA256_Update(&context, g_pbDerivator.data(), g_pbDerivator.size());
    SYS_SHA256_Update(&context, objectName, std::strlen(objectName));
    SYS_SHA256_Final(digest.data(), &context);
}

/// Shuffles 0 to 31 with the numbers that rand would give after srand, but from a state of our
/// own: the shared one belongs to the host and its threads.
void drawPermutation(const Bytes32& digest, Bytes32& permutation)
{
    std::uint32_t seed = 0;
    std::memcpy(&seed, digest.data(), sizeof seed);

    // The state's size selects the algorithm; glibc's rand works on 128 bytes.
    Wiped<std::array<std::int32_t, 32>> state;
    random_data generator{};
    initstate_r(seed, reinterpret_cast<char*>(state.data()), sizeof state, &generator);

    for (std::size_t i = 0; i < permutation.size(); ++i) {
        std::int32_t drawn = 0;
        random_r(&generator, &drawn);
        const std::size_t j = static_cast<std::size_t>(drawn) % (i + 1);
        permutation[i] = permutation[j];
        permutation[j] = static_cast<std::uint8_t>(i);
    }
}

int shm_protect(const SysShmHandle* handle, std::uint8_t* buffer, std::uint64_t length, int mode)
{
    if (SYS_is_shm_valid(handle) == 0) {
        return -1;
    }
    Wiped<Bytes32> digest;
    digestName(handle->objectName, digest);
    Wiped<Bytes32> permutation;
    drawPermutation(digest, permutation);

    Wiped<Bytes32> key;
    const std::uint8_t* half = prefixOf(*handle)->header + (digest[15] % 2 == 1 ? 0 : key.size());
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = half[permutation[i]];
    }
    Wiped<Bytes16> iv;
    for (std::size_t i = 0; i < iv.size(); ++i) {
        iv[i] = digest[i] ^ kIvMask[i];
    }
    return SYS_AES_cbc(buffer, length, buffer, iv.data(), key.data(), key.size(), mode);
}

} // namespace

int SYS_shm_encrypt(SysShmHandle* handle, std::uint8_t* buffer, std::uint64_t length)
{
    return shm_protect(handle, buffer, length, kEncrypt);
}

int SYS_shm_decrypt(SysShmHandle* handle, std::uint8_t* buffer, std::uint64_t length)
{
    return shm_protect(handle, buffer, length, kDecrypt);
}
