#include "Platform/CryptoTools/CryptoTools.h"
#include "Platform/CryptoTools/ErrorQueueGuard.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace {

/// libcrypto counts in int, so a longer buffer goes in pieces.
int nextPiece(std::uint32_t remaining)
{
    return static_cast<int>(std::min<std::uint32_t>(remaining, INT_MAX));
}

} // namespace

int SYS_RAND(unsigned char* out, std::uint32_t length)
{
    const torvik::ErrorQueueGuard errors;
    while (length > 0) {
        const int piece = nextPiece(length);
        if (out == nullptr || RAND_bytes(out, piece) != 1) {
            return -1;
        }
        out += piece;
        length -= static_cast<std::uint32_t>(piece);
    }
    return 0;
}

int SYS_RAND_seed(const void* data, std::uint32_t length)
{
    const torvik::ErrorQueueGuard errors;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        if (bytes == nullptr) {
            return -1;
        }
        const int piece = nextPiece(length);
        RAND_seed(bytes, piece);
        bytes += piece;
        length -= static_cast<std::uint32_t>(piece);
    }
    return 0;
}
