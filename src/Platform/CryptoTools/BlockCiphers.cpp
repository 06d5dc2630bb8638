/*
 * Runs DES, triple DES and AES over whole blocks in ECB and CBC mode, and a CBC-MAC for the two
 * DES kinds. Each exported function builds a Des or Aes object, which expands its key at once, and
 * hands it by value to the ecb, cbc or mac template. The template has accepts check the cipher and
 * the buffers before any output is written, then drives transform block by block or transformChain
 * in one call. Schedules and chaining blocks are locals, so calls share no state.
 */
#include "Platform/CryptoTools/CryptoTools.h"
#include "Platform/CryptoTools/Wiped.h"

#include <openssl/aes.h>
#include <openssl/des.h>

#include <algorithm>
#include <array>
#include <cstring>

using namespace torvik;

namespace {

// A cipher below is a key schedule and a direction. It transforms one block, which may be in
// place, and is not valid() when it was given no usable key.

/// libcrypto's DES calls take their input without const, though they only read it.
DES_cblock* desBlock(const unsigned char* bytes)
{
    // Output blocks and chains pass through here too, and libcrypto does write to those, so they
    // must come from writable memory.
    return reinterpret_cast<DES_cblock*>(const_cast<unsigned char*>(bytes));
}

/// Single DES with one key, triple DES with three.
template <std::size_t keyCount>
class Des {
public:
    static constexpr std::size_t kBlockSize = sizeof(DES_cblock);

    // Any non-zero flag means encryption. One null among the keys leaves the whole cipher invalid
    // with no schedule filled, and accepts then keeps it from being used.
    Des(const std::array<const unsigned char*, keyCount>& keys, int encrypt)
        : m_direction(encrypt != 0 ? DES_ENCRYPT : DES_DECRYPT),
          m_valid(std::count(keys.begin(), keys.end(), nullptr) == 0)
    {
        for (std::size_t i = 0; m_valid && i < keyCount; ++i) {
            // The unchecked call skips the parity and weak-key tests, so it takes any eight bytes
            // and has no result to look at.
            DES_set_key_unchecked(desBlock(keys[i]), &m_schedules[i]);
        }
    }

    bool valid() const { return m_valid; }

    void transform(const unsigned char* in, unsigned char* out)
    {
        if constexpr (keyCount == 1) {
            DES_ecb_encrypt(desBlock(in), desBlock(out), &m_schedules[0], m_direction);
        } else {
            // The schedules go in the same order for both directions: when decrypting, libcrypto
            // itself runs key 3, then 2, then 1.
            DES_ecb3_encrypt(desBlock(in), desBlock(out), &m_schedules[0], &m_schedules[1],
                             &m_schedules[2], m_direction);
        }
    }

    void transformChain(const unsigned char* in, std::size_t length, unsigned char* out,
                        unsigned char* chain)
    {
        const auto count = static_cast<long>(length);
        if constexpr (keyCount == 1) {
            // Unlike DES_cbc_encrypt, this call writes the last cipher block back to the chain, so
            // cbc passes a scratch copy and not the caller's IV.
            DES_ncbc_encrypt(in, out, count, &m_schedules[0], desBlock(chain), m_direction);
        } else {
            DES_ede3_cbc_encrypt(in, out, count, &m_schedules[0], &m_schedules[1], &m_schedules[2],
                                 desBlock(chain), m_direction);
        }
    }

private:
    Wiped<std::array<DES_key_schedule, keyCount>> m_schedules;
    int m_direction;
    bool m_valid;
};

class Aes {
public:
    static constexpr std::size_t kBlockSize = AES_BLOCK_SIZE;

    Aes(const unsigned char* key, std::size_t keyLength, int encrypt)
        : m_direction(encrypt != 0 ? AES_ENCRYPT : AES_DECRYPT),
          m_valid(key != nullptr && (keyLength == 16 || keyLength == 24 || keyLength == 32))
    {
        if (m_valid) {
            // AES needs a different schedule for each direction, where DES uses one for both, so
            // this choice must agree with m_direction.
            const auto setKey = encrypt != 0 ? AES_set_encrypt_key : AES_set_decrypt_key;
            setKey(key, static_cast<int>(keyLength * 8), &m_schedule);
        }
    }

    bool valid() const { return m_valid; }

    void transform(const unsigned char* in, unsigned char* out)
    {
        // Despite its name, the call handles a single 16-byte block; the loop over the data is in
        // ecb.
        AES_ecb_encrypt(in, out, &m_schedule, m_direction);
    }

    void transformChain(const unsigned char* in, std::size_t length, unsigned char* out,
                        unsigned char* chain)
    {
        AES_cbc_encrypt(in, out, length, &m_schedule, chain, m_direction);
    }

private:
    Wiped<AES_KEY> m_schedule;
    int m_direction;
    bool m_valid;
};

// With DES, 24 bytes pass as three blocks, while 20 leave a remainder of 4 and are refused. A
// length of 0 passes even with null buffers, but not with an unusable key.
template <typename Cipher>
bool accepts(const Cipher& cipher, const unsigned char* in, std::size_t length,
             const unsigned char* out)
{
    return cipher.valid() && length % Cipher::kBlockSize == 0 &&
           (length == 0 || (in != nullptr && out != nullptr));
}

template <typename Cipher>
int ecb(Cipher cipher, const unsigned char* in, std::size_t length, unsigned char* out)
{
    if (!accepts(cipher, in, length, out)) {
        return kCryptoRefused;
    }
    for (std::size_t at = 0; at < length; at += Cipher::kBlockSize) {
        // The buffers must coincide or not overlap: with DES and out at in + 8, the first block
        // written would replace the second before it is read.
        cipher.transform(in + at, out + at);
    }
    return 0;
}

template <typename Cipher>
int cbc(Cipher cipher, const unsigned char* in, std::size_t length, unsigned char* out,
        const unsigned char* iv)
{
    if (!accepts(cipher, in, length, out) || iv == nullptr) {
        return kCryptoRefused;
    }
    Wiped<std::array<unsigned char, Cipher::kBlockSize>> chain;
    std::memcpy(chain.data(), iv, chain.size());
    cipher.transformChain(in, length, out, chain.data());
    return 0;
}

// The chain starts as the IV, and each input block is XORed into it before the cipher transforms
// it in place. For 24 bytes under DES that makes three rounds, and `out` receives just the 8 bytes
// left by the third.
template <typename Cipher>
int mac(Cipher cipher, const unsigned char* in, std::size_t length, unsigned char* out,
        const unsigned char* iv)
{
    if (!accepts(cipher, in, length, out) || iv == nullptr) {
        return kCryptoRefused;
    }
    Wiped<std::array<unsigned char, Cipher::kBlockSize>> chain;
    std::memcpy(chain.data(), iv, chain.size());
    for (std::size_t at = 0; at < length; at += chain.size()) {
        for (std::size_t i = 0; i < chain.size(); ++i) {
            chain[i] ^= in[at + i];
        }
        cipher.transform(chain.data(), chain.data());
    }
    // An empty input may come with a null `out`, which accepts lets through, so nothing may be
    // copied then.
    if (length > 0) {
        std::memcpy(out, chain.data(), chain.size());
    }
    return 0;
}

} // namespace

int SYS_DES_ecb(const unsigned char* in, std::size_t length, unsigned char* out,
                const unsigned char* key, int encrypt)
{
    // The cipher is constructed directly in the template's parameter, so its key schedule is not
    // copied on the way.
    return ecb(Des<1>({key}, encrypt), in, length, out);
}

int SYS_DES_cbc(const unsigned char* in, std::size_t length, unsigned char* out,
                const unsigned char* iv, const unsigned char* key, int encrypt)
{
    return cbc(Des<1>({key}, encrypt), in, length, out, iv);
}

int SYS_DES_mac(const unsigned char* in, std::size_t length, unsigned char* out,
                const unsigned char* iv, const unsigned char* key, int encrypt)
{
    return mac(Des<1>({key}, encrypt), in, length, out, iv);
}

int SYS_DES3_ecb(const unsigned char* in, std::size_t length, unsigned char* out,
                 const unsigned char* key1, const unsigned char* key2, const unsigned char* key3,
                 int encrypt)
{
    // If key 1 equals key 2, the first two stages cancel out and the result is single DES under
    // key 3.
    return ecb(Des<3>({key1, key2, key3}, encrypt), in, length, out);
}

int SYS_DES3_cbc(const unsigned char* in, std::size_t length, unsigned char* out,
                 const unsigned char* iv, const unsigned char* key1, const unsigned char* key2,
                 const unsigned char* key3, int encrypt)
{
    return cbc(Des<3>({key1, key2, key3}, encrypt), in, length, out, iv);
}

int SYS_DES3_mac(const unsigned char* in, std::size_t length, unsigned char* out,
                 const unsigned char* iv, const unsigned char* key1, const unsigned char* key2,
                 const unsigned char* key3, int encrypt)
{
    return mac(Des<3>({key1, key2, key3}, encrypt), in, length, out, iv);
}

int SYS_AES_ecb(const unsigned char* in, std::size_t length, unsigned char* out,
                const unsigned char* key, std::size_t keyLength, int encrypt)
{
    return ecb(Aes(key, keyLength, encrypt), in, length, out);
}

int SYS_AES_cbc(const unsigned char* in, std::size_t length, unsigned char* out,
                const unsigned char* iv, const unsigned char* key, std::size_t keyLength,
                int encrypt)
{
    // The IV must supply 16 bytes whatever the key length, because the AES block size does not
    // change with the key.
    return cbc(Aes(key, keyLength, encrypt), in, length, out, iv);
}
