#include "support/Sandbox.h"

#include <gmock/gmock.h>

#include <optional>

namespace {

class SandboxPerTest : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& /*test*/) override { m_sandbox.emplace(); }

    // Listeners hear of a test's end in reverse order, so this comes before the verdict is shown.
    void OnTestEnd(const testing::TestInfo& /*test*/) override
    {
        try {
            m_sandbox->end();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        m_sandbox.reset();
    }

    std::optional<torvik::test::Sandbox> m_sandbox;
};

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleMock(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new SandboxPerTest);
    return RUN_ALL_TESTS();
}
