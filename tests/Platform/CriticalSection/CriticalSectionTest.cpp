#include "Platform/CriticalSection/CriticalSection.h"

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(CriticalSection, KeepsOtherThreadsOutUntilTheLastUnlock)
{
    for (const int recursive : {0, 1}) {
        SysCriticalSectionHandle section = nullptr;
        ASSERT_EQ(SYS_cs_create(&section, recursive), 0);
        const int depth = recursive != 0 ? 2 : 1;
        for (int i = 0; i < depth; ++i) {
            ASSERT_EQ(SYS_cs_lock(section), 0);
        }
        const torvik::test::Event entered;
        std::thread other([&] {
            SYS_cs_lock(section);
            entered.raise();
            SYS_cs_unlock(section);
        });
        for (int i = 0; i < depth; ++i) {
            EXPECT_FALSE(entered.wait(30ms));
            EXPECT_EQ(SYS_cs_unlock(section), 0);
        }
        EXPECT_TRUE(entered.wait());
        other.join();
        EXPECT_EQ(SYS_cs_delete(section), 0);
    }
}

TEST(CriticalSection, RefusesNull)
{
    EXPECT_EQ(SYS_cs_create(nullptr, 0), -1);
    EXPECT_EQ(SYS_cs_lock(nullptr), -1);
    EXPECT_EQ(SYS_cs_unlock(nullptr), -1);
    EXPECT_EQ(SYS_cs_delete(nullptr), -1);
}

} // namespace
