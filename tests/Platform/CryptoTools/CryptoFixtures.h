/*
 * Turns hex text into bytes and swaps libcrypto's random generator for a scripted one, so that
 * tests can spell out expected values and make random draws fail on demand.
 */
#pragma once

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::test {

using ByteVector = std::vector<unsigned char>;

inline ByteVector hexBytes(std::string_view hex)
{
    ByteVector bytes;
    // Two digits make one byte: "1020" gives 0x10 and 0x20. Empty text gives no bytes.
    for (std::size_t at = 0; at < hex.size(); at += 2) {
        bytes.push_back(
            static_cast<unsigned char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
    }
    return bytes;
}

inline std::uint32_t size32(const ByteVector& bytes)
{
    return static_cast<std::uint32_t>(bytes.size());
}

/// While it lives, every request for random bytes runs `draw` instead of libcrypto's generator.
class ScriptedGenerator {
public:
    explicit ScriptedGenerator(int (*draw)(unsigned char*, int))
    {
        m_method.bytes = draw;
        // libcrypto keeps this pointer, not a copy, so the object must stay in place while it is
        // installed.
        RAND_set_rand_method(&m_method);
    }
    ~ScriptedGenerator() { RAND_set_rand_method(m_original); }
    ScriptedGenerator(const ScriptedGenerator&) = delete;
    ScriptedGenerator& operator=(const ScriptedGenerator&) = delete;

    static int fail(unsigned char* /*out*/, int /*length*/)
    {
        RANDerr(0, ERR_R_INTERNAL_ERROR);
        return 0;
    }

private:
    // Read before the constructor's body installs the new method, so the destructor can put the
    // old one back.
    const RAND_METHOD* m_original = RAND_get_rand_method();
    RAND_METHOD m_method{};
};

} // namespace torvik::test
