#include "Multiplexer/Trace/TraceText.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace torvik {
namespace {

using namespace std::string_view_literals;

TEST(TraceText, IsCutAtItsCapacityAndNotByAZeroByte)
{
    EXPECT_STREQ(TraceText(6).append("abc").append("%ld", 12345).append("x").c_str(), "abc12");
    EXPECT_STREQ(TraceText(0).append("abc").c_str(), "");
    EXPECT_STREQ(recordText("'%s' rest", "ab\0cd"sv).c_str(), "'ab' rest");
    EXPECT_EQ(recordText("%s", std::string(70000, 'x')).view().size(), 65534U);
}

TEST(Format, FillsDirectivesLikePrintf)
{
    EXPECT_EQ(recordText("%ld %lu %ld %d", ~0UL, ~0UL, LONG_MIN, 0).view(),
              "-1 18446744073709551615 -9223372036854775808 0");
    EXPECT_EQ(recordText("%02d.%02d %03d|%.8lX|%08lX|%8lX|%x", 2, 200, -5, 0x150, ~0UL, 0xAB, 0xAB)
                  .view(),
              "02.200 -05|00000150|FFFFFFFFFFFFFFFF|      AB|ab");
    EXPECT_EQ(recordText("%-4s|%4s|%s 100%%", "a", "b", "%s%n").view(), "a   |   b|%s%n 100%");
}

TEST(Format, ReadsNoMoreThanItsDirectiveAllows)
{
    const std::vector<char> unterminated(4, 'x');
    const char* none = nullptr;
    EXPECT_EQ(recordText("%.4s %.32s", unterminated.data(), none).view(), "xxxx (null)");
    EXPECT_TRUE(recordText("%p", unterminated.data()).view().starts_with("0x"));
    EXPECT_EQ(recordText("%s %n %s %", 7, 8).view(), "7 8 %s %");
    EXPECT_EQ(recordText("%d.", 1, 2, "three").view(), "1.");
}

} // namespace
} // namespace torvik
