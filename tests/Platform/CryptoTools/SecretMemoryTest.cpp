/*
 * Tests two ways to wrap bytes, the repeating mask of SYS_MASK and the encryption of
 * SYS_Secure_Memory, along with the random and wiping calls. Both wrappers pad behind a 0x80
 * marker, to blocks of 8 bytes for the mask and 16 for the encryption. Their length argument goes
 * in as the buffer's size and, after a success, comes back as the result's length; two helpers
 * fold it into one comparable outcome. The encryption key is shared by the whole process, so its
 * first use is tested in a fresh one.
 */
#include "Platform/CryptoTools/CryptoFixtures.h"
#include "Platform/CryptoTools/CryptoTools.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <thread>

namespace torvik::test {
namespace {

/// What a call answered, the length it reported and, after a success, what it wrote.
struct Outcome {
    int answer;
    std::uint32_t length;
    ByteVector out;

    bool operator==(const Outcome&) const = default;
};

Outcome masked(const ByteVector& in, const ByteVector& mask, std::uint32_t mode,
               std::uint32_t capacity = 600)
{
    ByteVector out(capacity);
    const int answer =
        SYS_MASK(in.data(), size32(in), mask.data(), size32(mask), out.data(), &capacity, mode);
    // The call may have changed `capacity`. After a failure no bytes are kept, but the length it
    // reported still goes into the outcome.
    out.resize(answer == 0 ? capacity : 0);
    return {answer, capacity, out};
}

Outcome secured(const ByteVector& in, int mode, std::uint32_t capacity = 64)
{
    ByteVector out(capacity);
    const int answer = SYS_Secure_Memory(in.data(), size32(in), out.data(), &capacity, mode);
    out.resize(answer == 0 ? capacity : 0);
    return {answer, capacity, out};
}

TEST(Mask, PadsAndRepeatsTheMask)
{
    // Eight bytes are already a whole block, so 80 and seven zeros follow. The mask runs on across
    // them: byte 0 is 01 ^ 10 = 11, and byte 8 meets the mask's third byte, 80 ^ 40 = c0.
    const ByteVector mask = hexBytes("102040");
    EXPECT_EQ(masked(hexBytes("0102030405060708"), mask, kWrap).out,
              hexBytes("1122431425461728c010204010204010"));

    // The padded size is the next multiple of 8 above the length, so 8 becomes 16. Data that ends
    // in zeros or in 0x80 looks like padding and must still come back whole.
    for (const auto& [length, padded] : {std::pair{1U, 8U}, {7, 8}, {8, 16}, {503, 504}}) {
        for (const ByteVector& plain : {ByteVector(length, 0), ByteVector(length, 0x80)}) {
            const Outcome wrapped = masked(plain, mask, kWrap, padded);
            EXPECT_EQ(wrapped.length, padded);
            EXPECT_EQ(masked(wrapped.out, mask, kUnwrap, length), (Outcome{0, length, plain}));
        }
    }
}

TEST(Mask, TellsTheSizeItNeeds)
{
    const ByteVector in = hexBytes("0102038000000000");
    const ByteVector clear{0};
    std::uint32_t length = 0;
    // A null buffer asks for the size alone, even with a length of 0. The zero mask changes no
    // byte, so unwrapping sees the marker at index 3 and answers 3.
    EXPECT_EQ(SYS_MASK(in.data(), 8, clear.data(), 1, nullptr, &length, kWrap), 0);
    EXPECT_EQ(length, 16U);
    EXPECT_EQ(SYS_MASK(in.data(), 8, clear.data(), 1, nullptr, &length, kUnwrap), 0);
    EXPECT_EQ(length, 3U);
    EXPECT_EQ(masked(in, clear, kWrap, 15), (Outcome{1, 16, {}}));
    // Too small a buffer reports the input's full 8 bytes, not the 3 that the query gives.
    EXPECT_EQ(masked(in, clear, kUnwrap, 2), (Outcome{1, 8, {}}));
}

TEST(Mask, RefusesBadInput)
{
    const ByteVector clear{0};
    // In turn: nothing at all, a marker with no data before it, the same with zeros behind it,
    // zeros without a marker, and a non-zero byte behind the marker.
    for (const char* hex : {"", "80", "80000000", "00000000", "01800100"}) {
        EXPECT_EQ(masked(hexBytes(hex), clear, kUnwrap).answer, 1) << hex;
    }
    // Wrapped data may be 511 bytes long but not 512. So 504 plain bytes, which would pad to 512,
    // are refused, while 503 pass in the round trip above.
    EXPECT_EQ(masked(ByteVector(511, 0x80), clear, kUnwrap).answer, 0);
    EXPECT_EQ(masked(ByteVector(512, 0x80), clear, kUnwrap).answer, 1);
    EXPECT_EQ(masked(ByteVector(504), clear, kWrap).answer, 1);
    EXPECT_EQ(masked({1}, {}, kWrap).answer, 1);
    EXPECT_EQ(masked({1, 0x80}, clear, 2).answer, 1);

    std::uint32_t length = 0;
    // Only one byte stands behind the pointer, so the length must be refused before the data is
    // read.
    EXPECT_EQ(SYS_MASK(clear.data(), UINT32_MAX, clear.data(), 1, nullptr, &length, kWrap), 1);
}

TEST(SecureMemory, GivesBackWhatItWrapped)
{
    for (const auto& [length, padded] : {std::pair{0U, 16U}, {15, 16}, {16, 32}, {17, 32}}) {
        const ByteVector plain(length, 0x80);
        std::uint32_t size = 0;
        EXPECT_EQ(SYS_Secure_Memory(plain.data(), length, nullptr, &size, kWrap), 0);
        EXPECT_EQ(size, padded);

        const Outcome wrapped = secured(plain, kWrap, padded);
        EXPECT_EQ(wrapped.length, padded);
        // Plain data of 15 bytes and its marker would show 0x80 sixteen times; encrypted bytes
        // have practically no chance of twelve.
        EXPECT_LT(std::ranges::count(wrapped.out, 0x80), 12);
        // Mode 7 unwraps just as kUnwrap does, whereas SYS_MASK refuses a mode it does not know.
        EXPECT_EQ(secured(wrapped.out, 7, length), (Outcome{0, length, plain}));
    }
}

TEST(SecureMemory, RefusesBadInput)
{
    const ByteVector plain(16, 1);
    // Sixteen bytes need 32. Unlike SYS_MASK, a failure here leaves the length as it was.
    EXPECT_EQ(secured(plain, kWrap, 31), (Outcome{-1, 31, {}}));
    EXPECT_EQ(secured(secured(plain, kWrap).out, kUnwrap, 15), (Outcome{-1, 15, {}}));
    EXPECT_EQ(secured({}, kUnwrap).answer, -1);
    EXPECT_EQ(secured(ByteVector(20), kUnwrap).answer, -1);

    // Padding is 1 to 16 bytes long, so in 32 bytes the marker lies at index 16 or later. At 15 it
    // would mean 17 bytes of padding.
    ByteVector markerTooEarly(32);
    markerTooEarly[15] = 0x80;
    ASSERT_EQ(LocalEncryptMemory(markerTooEarly.data(), 32), 0);
    EXPECT_EQ(secured(markerTooEarly, kUnwrap).answer, -1);

    std::uint32_t size = 0;
    // UINT32_MAX - 15 is 0xFFFFFFF0, a whole number of blocks; the extra block of padding would
    // make 2^32, which does not fit.
    EXPECT_EQ(SYS_Secure_Memory(plain.data(), UINT32_MAX - 15, nullptr, &size, kWrap), -1);
    EXPECT_EQ(SYS_Secure_Memory(nullptr, 1, nullptr, &size, kWrap), -1);
    EXPECT_EQ(SYS_Secure_Memory(plain.data(), 16, nullptr, nullptr, kWrap), -1);

    ByteVector ragged(20, 1);
    EXPECT_EQ(LocalEncryptMemory(ragged.data(), 20), 1);
    EXPECT_EQ(LocalDecryptMemory(ragged.data(), 20), 1);
    EXPECT_THAT(ragged, testing::Each(1));
}

// Must run before anything in the process has drawn the key, since a key once drawn needs no
// generator. The empty queue at the end shows that the error raised by the failing generator was
// taken off again.
bool refusesWithoutAKey()
{
    const ScriptedGenerator broken(ScriptedGenerator::fail);
    ByteVector buffer(16);
    return SYS_RAND(buffer.data(), 16) == -1 && LocalEncryptMemory(buffer.data(), 16) == -1 &&
           secured(buffer, kWrap).answer == -1 && buffer == ByteVector(16) && ERR_peek_error() == 0;
}

// The latch holds the eight threads back until all have arrived, so they ask for the key together.
// Equal blocks under one key come out equal; a thread with a key of its own would stand out.
bool threadsAgreeOnTheKey()
{
    std::vector<ByteVector> buffers(8, ByteVector(16));
    std::latch start(std::ssize(buffers));
    std::vector<std::jthread> threads;
    threads.reserve(buffers.size());
    for (ByteVector& buffer : buffers) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            LocalEncryptMemory(buffer.data(), buffer.size());
        });
    }
    // Destroying a std::jthread joins it, so the buffers are finished before they are compared.
    threads.clear();
    return buffers[0] != ByteVector(16) && buffers == std::vector(buffers.size(), buffers[0]);
}

TEST(SecureMemory, DrawsItsKeyOnceAndOnlyFromAWorkingGenerator)
{
    // This style starts the program afresh, so that no other test has drawn the key.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The order matters: the first check needs a process without a key, and its failing generator
    // is gone again before the threads start. Status 1 or 2 tells which half failed.
    EXPECT_EXIT(std::exit(!refusesWithoutAKey()     ? 1
                          : !threadsAgreeOnTheKey() ? 2
                                                    : 0),
                testing::ExitedWithCode(0), "");
}

TEST(Random, FillsExactlyTheBufferAndCleanWipesIt)
{
    ByteVector buffer(33);
    EXPECT_EQ(SYS_RAND_seed("seed", 4), 0);
    EXPECT_EQ(SYS_RAND(buffer.data(), 32), 0);
    EXPECT_LT(std::ranges::count(buffer, 0), 12);
    // The last of the 33 bytes lies outside the 32 asked for, so it shows a write past the end.
    EXPECT_EQ(buffer.back(), 0);
    SYS_CLEAN(buffer.data(), 32);
    EXPECT_THAT(buffer, testing::Each(0));
}

} // namespace
} // namespace torvik::test
