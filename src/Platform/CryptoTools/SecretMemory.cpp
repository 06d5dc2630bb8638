#include "Platform/CryptoTools/CryptoTools.h"
#include "Platform/CryptoTools/SecretBytes.h"
#include "Platform/CryptoTools/Wiped.h"

#include <openssl/aes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

using namespace torvik;

namespace {

using Bytes = std::span<const unsigned char>;

constexpr unsigned char kPaddingMarker = 0x80;
constexpr std::size_t kMaskBlockSize = 8;
constexpr std::size_t kMaxMaskedLength = 511;

unsigned char g_protectionKey[32];
unsigned char g_protectionIV[AES_BLOCK_SIZE];
constinit std::atomic<bool> g_keyInitialized = false;
constinit std::mutex g_keyMutex;
static_assert(std::is_trivially_destructible_v<std::mutex>, "must outlive the exit handlers");

/// Draws the key on first use. A failure is not remembered: the next use tries again.
bool haveProtectionKey()
{
    if (!g_keyInitialized) {
        const std::lock_guard lock(g_keyMutex);
        if (!g_keyInitialized) {
            g_keyInitialized = SYS_RAND(g_protectionKey, sizeof g_protectionKey) == 0 &&
                               SYS_RAND(g_protectionIV, sizeof g_protectionIV) == 0;
        }
    }
    return g_keyInitialized;
}

int protect(unsigned char* buffer, std::size_t length, int encrypt)
{
    if (!haveProtectionKey()) {
        return -1;
    }
    return SYS_AES_cbc(buffer, length, buffer, g_protectionIV, g_protectionKey,
                       sizeof g_protectionKey, encrypt);
}

/// There is always room for the marker. In 64 bits the sum cannot wrap around.
std::uint64_t paddedLength(std::uint32_t length, std::uint64_t blockSize)
{
    return (length / blockSize + 1) * blockSize;
}

/// The length before the marker, which only zeros may follow and which cannot come before `first`.
std::optional<std::size_t> unpaddedLength(Bytes padded, std::size_t first)
{
    std::size_t marker = padded.size() - 1;
    while (marker > first && padded[marker] == 0) {
        --marker;
    }
    if (marker < first || padded[marker] != kPaddingMarker) {
        return std::nullopt;
    }
    return marker;
}

/// Hands over the result, or just its size for a null `out`. False when it does not fit.
bool deliver(Bytes result, unsigned char* out, std::uint32_t& outLength)
{
    if (out != nullptr) {
        if (outLength < result.size()) {
            return false;
        }
        std::copy(result.begin(), result.end(), out);
    }
    outLength = static_cast<std::uint32_t>(result.size());
    return true;
}

bool wrap(const unsigned char* in, std::uint32_t inLength, unsigned char* out,
          std::uint32_t& outLength)
{
    const std::uint64_t size = paddedLength(inLength, AES_BLOCK_SIZE);
    if (!std::in_range<std::uint32_t>(size)) {
        return false;
    }
    if (out == nullptr) {
        outLength = static_cast<std::uint32_t>(size);
        return true;
    }
    SecretBytes work(size);
    std::copy_n(in, inLength, work.begin());
    work[inLength] = kPaddingMarker;
    return LocalEncryptMemory(work.data(), work.size()) == 0 && deliver(work, out, outLength);
}

bool unwrap(const unsigned char* in, std::uint32_t inLength, unsigned char* out,
            std::uint32_t& outLength)
{
    if (inLength == 0 || inLength % AES_BLOCK_SIZE != 0) {
        return false;
    }
    SecretBytes work(in, in + inLength);
    if (LocalDecryptMemory(work.data(), work.size()) != 0) {
        return false;
    }
    const auto length = unpaddedLength(work, work.size() - AES_BLOCK_SIZE);
    return length && deliver({work.data(), *length}, out, outLength);
}

} // namespace

int SYS_MASK(const unsigned char* in, std::uint32_t inLength, const unsigned char* mask,
             std::uint32_t maskLength, unsigned char* out, std::uint32_t* outLength,
             std::uint32_t mode)
{
    const bool masking = mode == kWrap;
    const std::uint64_t maskedLength = masking ? paddedLength(inLength, kMaskBlockSize) : inLength;
    if (in == nullptr || inLength == 0 || maskLength == 0 || outLength == nullptr || mode > kWrap ||
        maskedLength > kMaxMaskedLength) {
        return kCryptoRefused;
    }
    if (masking && out == nullptr) {
        *outLength = static_cast<std::uint32_t>(maskedLength);
        return 0;
    }
    if (mask == nullptr) {
        return kCryptoRefused;
    }

    Wiped<std::array<unsigned char, kMaxMaskedLength>> work;
    std::copy_n(in, inLength, work.begin());
    if (masking) {
        work[inLength] = kPaddingMarker;
    }
    for (std::size_t i = 0; i < maskedLength; ++i) {
        work[i] ^= mask[i % maskLength];
    }

    // Empty data is never masked, so a marker in the first byte is not one of ours.
    const std::optional<std::size_t> length =
        masking ? maskedLength : unpaddedLength({work.data(), maskedLength}, 1);
    if (!length) {
        return kCryptoRefused;
    }
    if (!deliver({work.data(), *length}, out, *outLength)) {
        *outLength = static_cast<std::uint32_t>(maskedLength);
        return kCryptoRefused;
    }
    return 0;
}

int SYS_Secure_Memory(const unsigned char* in, std::uint32_t inLength, unsigned char* out,
                      std::uint32_t* outLength, std::int32_t mode)
{
    if (outLength == nullptr || (in == nullptr && inLength != 0)) {
        return -1;
    }
    try {
        return (mode == kWrap ? wrap : unwrap)(in, inLength, out, *outLength) ? 0 : -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int LocalEncryptMemory(unsigned char* buffer, std::size_t length)
{
    return protect(buffer, length, kEncrypt);
}

int LocalDecryptMemory(unsigned char* buffer, std::size_t length)
{
    return protect(buffer, length, kDecrypt);
}

void SYS_CLEAN(void* buffer, std::uint32_t length)
{
    if (buffer != nullptr) {
        OPENSSL_cleanse(buffer, length);
    }
}
