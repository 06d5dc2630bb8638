/*
 * Pins down how ByteBuffer treats terminators, missing data, its own bytes as a source, impossible
 * lengths and printing, and that copied public keys are independent of their source. Most tests
 * fill a buffer through bufferOf, change it and compare what held reads back. Having no data and
 * holding zero bytes are different states here, and held keeps them apart.
 */
#include "CertificateUtil/HighLevelCryptoServices/ByteBuffer.h"
#include "CertificateUtil/LowLevelCryptoServices/ECKey.h"
#include "CertificateUtil/LowLevelCryptoServices/RSAKey.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>

namespace {

using namespace std::string_literals;

// Typed, so that the null reaches the overloads that take a text.
constexpr const unsigned char* kNull = nullptr;

const unsigned char* text(const char* characters)
{
    return reinterpret_cast<const unsigned char*>(characters);
}

// The length is passed along, so no terminator is added and zero bytes within the string survive.
ByteBuffer bufferOf(const std::string& bytes)
{
    ByteBuffer buffer;
    buffer.SetData(text(bytes.data()), bytes.size());
    return buffer;
}

std::string held(const ByteBuffer& buffer)
{
    // The buffer converts to a pointer to its bytes, which is null only when it has no data. An
    // empty buffer therefore gives an empty string.
    const unsigned char* bytes = buffer;
    return bytes ? std::string(bytes, bytes + buffer.GetLength()) : "(no data)";
}

TEST(ByteBuffer, OnlyConstructionAndAssignmentTakeATextsTerminator)
{
    ByteBuffer buffer(text("ab"));
    EXPECT_EQ(held(buffer), "ab\0"s);
    // Three bytes are held, but a comparison takes the text without its terminator, so it sees
    // two.
    EXPECT_FALSE(buffer == text("ab"));

    buffer = text("c");
    buffer += text("de");
    buffer += 'f';
    EXPECT_EQ(held(buffer), "c\0def"s);

    buffer = 'g';
    EXPECT_TRUE(buffer == text("g"));
    EXPECT_FALSE(buffer == text("h"));
}

TEST(ByteBuffer, ASourceWithoutDataChangesNothingAndEqualsNothing)
{
    const ByteBuffer none(kNull);
    EXPECT_EQ(held(none), "(no data)");

    ByteBuffer buffer = bufferOf("abc");
    buffer.SetData(nullptr, 5);
    buffer.ConcatData(nullptr, 5);
    buffer = none;
    buffer = kNull;
    buffer += none;
    buffer += kNull;
    EXPECT_TRUE(buffer == bufferOf("abc"));

    buffer.Clear();
    EXPECT_EQ(held(buffer), "(no data)");
    // On the right-hand side, a source without data is unequal even to a cleared buffer, while an
    // empty one equals it.
    EXPECT_FALSE(buffer == none);
    EXPECT_FALSE(buffer == kNull);
    EXPECT_TRUE(buffer == bufferOf(""));
}

TEST(ByteBuffer, TakesItsOwnBytes)
{
    ByteBuffer buffer = bufferOf("abc");
    const ByteBuffer& same = buffer;
    // Each source lies in the buffer's own storage, so it must be copied before that is
    // overwritten or freed. The content goes from abc to abcabc, bcab and bcabbc.
    buffer = same;
    buffer += same;
    buffer.SetData(buffer.GetData() + 1, 4);
    buffer.ConcatData(buffer.GetData(), 2);
    EXPECT_EQ(held(buffer), "bcabbc");

    // The zero ends the text early: from offset 1 it reads "ca", assigned with its terminator and
    // then appended without.
    buffer.SetAt(3, 0);
    buffer = buffer.GetData() + 1;
    buffer += buffer.GetData();
    EXPECT_EQ(held(buffer), "ca\0ca"s);
}

TEST(ByteBuffer, AnImpossibleLengthIsAFailedAllocation)
{
    ByteBuffer buffer = bufferOf("abc");
    // Added to the 3 bytes held, this length wraps around to 1, so an unchecked sum would pass for
    // a small request. A failed append keeps the old bytes, whereas a failed SetData or SetLength
    // drops them.
    buffer.ConcatData(text("x"), ULONG_MAX - 1);
    EXPECT_EQ(held(buffer), "abc");

    buffer.SetData(text("x"), ULONG_MAX);
    EXPECT_EQ(held(buffer), "(no data)");
    EXPECT_EQ(buffer.GetLength(), 0U);

    buffer = 'a';
    buffer.SetLength(ULONG_MAX);
    EXPECT_EQ(held(buffer), "(no data)");
    EXPECT_EQ(buffer.GetLength(), 0U);
}

TEST(ByteBuffer, AccessStaysInRange)
{
    ByteBuffer buffer;
    buffer.SetLength(3);
    // New bytes are filled with 0xCC, not zero.
    EXPECT_EQ(held(buffer), "\xCC\xCC\xCC");
    buffer.ForceData('A');
    buffer[1] = 'B';
    EXPECT_FALSE(buffer.SetAt(3, 'C'));
    EXPECT_EQ(held(buffer), "ABA");
    EXPECT_EQ(buffer.GetAt(2), 'A');
    EXPECT_EQ(buffer.GetAt(3), 0);
    // The search includes its start index and answers ULONG_MAX when nothing is found, also for a
    // start past the last byte.
    EXPECT_EQ(buffer.Find('A', 1), 2U);
    EXPECT_EQ(buffer.Find('B', 2), ULONG_MAX);
    EXPECT_EQ(buffer.Find('A', 3), ULONG_MAX);
}

TEST(ByteBuffer, CopiesDoNotCarryTheIndex)
{
    ByteBuffer original = bufferOf("a");
    original.SetIndex(5);
    ByteBuffer copy(original);
    EXPECT_EQ(copy.GetIndex(), 0);
    copy.SetIndex(7);
    copy = original;
    // Assignment leaves the target its own index, neither taking the source's 5 nor resetting it
    // to 0.
    EXPECT_EQ(copy.GetIndex(), 7);
}

TEST(ByteBuffer, PrintsWhateverTheStreamsFlags)
{
    std::ostringstream stream;
    // Ten bytes, because a length printed in hexadecimal would show as A. The closing 255 proves
    // that the stream gets its own flags back.
    stream << std::hex << std::uppercase << ByteBuffer() << '|' << bufferOf("") << '|'
           << bufferOf("\x0A\xFFghijklmn") << '|' << 255;
    EXPECT_EQ(stream.str(), "null|Length=0 Data=|Length=10 Data=0a ff 67 68 69 6a 6b 6c 6d 6e |FF");
}

TEST(KeyHolders, CopiesKeepEveryPart)
{
    RSAPublicKey rsa;
    rsa.SetModulus(bufferOf("n"));
    rsa.SetPublicExponent(bufferOf("e"));
    const RSAPublicKey rsaCopy(rsa);
    // Changing the source after the copy would show up if the two shared their bytes.
    rsa.SetModulus(bufferOf("other"));
    EXPECT_EQ(held(rsaCopy.GetModulus()) + held(rsaCopy.GetPublicExponent()), "ne");

    ECPublicKey ec;
    ec.SetCurveName("c");
    ec.SetQx(bufferOf("x"));
    ec.SetQy(bufferOf("y"));
    const ECPublicKey ecCopy(ec);
    ec.SetQx(bufferOf("other"));
    EXPECT_EQ(ecCopy.GetCurveName() + held(ecCopy.GetQx()) + held(ecCopy.GetQy()), "cxy");
}

} // namespace
