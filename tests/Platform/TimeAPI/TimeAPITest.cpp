#include "Platform/TimeAPI/TimeAPI.h"

#include <gmock/gmock.h>

#include <chrono>

namespace {

using testing::FieldsAre;

std::int64_t wallClockMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TEST(Time, ArithmeticCarriesAndBorrows)
{
    EXPECT_THAT(SYS_TimeAdd({1, 999998}, {2, 1}), FieldsAre(3, 999999));
    EXPECT_THAT(SYS_TimeAdd({1, 999999}, {0, 1}), FieldsAre(2, 0));
    EXPECT_THAT(SYS_TimeSub({2, 5}, {1, 5}), FieldsAre(1, 0));
    EXPECT_THAT(SYS_TimeSub({2, 0}, {1, 1}), FieldsAre(0, 999999));
    EXPECT_THAT(SYS_TimeSub({1, 0}, {1, 1}), FieldsAre(-1, 999999));
}

TEST(Time, MillisecondsSurviveTheRoundTrip)
{
    EXPECT_THAT(SYS_SetMilliSec(1500), FieldsAre(1, 500000));
    EXPECT_EQ(SYS_GetMilliSec({1, 999}), 1000);
    for (const std::int64_t milliseconds : {0L, 999L, -1500L, 1'700'000'000'123L}) {
        EXPECT_EQ(SYS_GetMilliSec(SYS_SetMilliSec(milliseconds)), milliseconds);
    }
}

TEST(Time, ComparesSecondsBeforeMicroseconds)
{
    EXPECT_EQ(SYS_TimeCompare({2, 0}, {1, 9}), 1);
    EXPECT_EQ(SYS_TimeCompare({-1, 9}, {1, 0}), -1);
    EXPECT_EQ(SYS_TimeCompare({1, 6}, {1, 5}), 1);
    EXPECT_EQ(SYS_TimeCompare({1, 5}, {1, 6}), -1);
    EXPECT_EQ(SYS_TimeCompare({1, 5}, {1, 5}), 0);
}

TEST(Time, ClocksTellTheTimeOfDayAcrossASleep)
{
    const std::int64_t start = wallClockMilliseconds();
    ASSERT_EQ(SYS_MilliSleep(20), 0);
    const std::int64_t tick = SYS_GetMilliSec(SYS_GetTickCount());
    std::uint64_t seconds = 0;
    std::uint32_t milliseconds = 0;
    ASSERT_EQ(SYS_GetTime(&seconds, &milliseconds), 0);
    const auto time = static_cast<std::int64_t>(seconds * 1000 + milliseconds);

    EXPECT_GE(tick, start + 20);
    EXPECT_GE(time, tick);
    EXPECT_LE(time, wallClockMilliseconds());
    EXPECT_EQ(SYS_GetTime(nullptr, nullptr), 0);
    EXPECT_EQ(SYS_MilliSleep(-1), -1);
}

} // namespace
