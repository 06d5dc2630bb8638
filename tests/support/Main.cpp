#include "support/Sandbox.h"

#include <gmock/gmock.h>

#include <optional>

namespace {

class SandboxPerTest : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& /*test*/) override { m_sandbox.emplace(); }
    void OnTestEnd(const testing::TestInfo& /*test*/) override { m_sandbox.reset(); }

    std::optional<torvik::test::Sandbox> m_sandbox;
};

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleMock(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new SandboxPerTest);
    return RUN_ALL_TESTS();
}
