#include "CallTest.h"

namespace torvik::test {
namespace {

using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

class LoginTest : public CallTest {
protected:
    void SetUp() override
    {
        CallTest::SetUp();
        start();
        openSession();
    }

    ScriptedToken& token = addToken();
};

TEST_P(LoginTest, PinsReachTheTokenAndNoLog)
{
    Bytes soPin = bytesOf(kSoPin);
    Bytes first = bytesOf("first-pin");
    Bytes second = bytesOf("the-second-pin");
    EXPECT_EQ(p11()->C_Login(kFirstSession, CKU_SO, soPin.data(), soPin.size()), CKR_OK);
    EXPECT_EQ(p11()->C_InitPIN(kFirstSession, first.data(), first.size()), CKR_OK);
    EXPECT_EQ(p11()->C_Logout(kFirstSession), CKR_OK);
    EXPECT_EQ(
        p11()->C_SetPIN(kFirstSession, first.data(), first.size(), second.data(), second.size()),
        CKR_OK);
    EXPECT_EQ(p11()->C_Login(kFirstSession, CKU_USER, first.data(), first.size()),
              CKR_PIN_INCORRECT);
    EXPECT_EQ(p11()->C_Login(kFirstSession, CKU_USER, second.data(), second.size()), CKR_OK);
    EXPECT_THAT(trace.text() + cardLog.text(), Not(HasSubstr("-pin")));
}

TEST_P(LoginTest, EveryUserTypeGoesThroughAndIsNamed)
{
    const std::pair<CK_USER_TYPE, std::string> types[] = {
        {CKU_SO, "CKU_SO"},
        {CKU_CONTEXT_SPECIFIC, "CKU_CONTEXT_SPECIFIC"},
        {3, "Unknown user type"},
        {kAllOnes, "Unknown user type"},
    };
    for (const auto& [type, name] : types) {
        forget();
        p11()->C_Login(kFirstSession, type, nullptr, 0);
        EXPECT_TRUE(token.lastCall("C_Login").hasArguments(1, type, nullptr, 0));
        EXPECT_EQ(trace.text().find("userType = " + name + ",\n") != std::string::npos, tracing());
    }
}

TEST_P(LoginTest, TheKeysOfAnOperationStateAreTranslated)
{
    const CK_OBJECT_HANDLE first = createObject(kFirstSession, {{CKA_CLASS, CKO_SECRET_KEY}});
    const CK_OBJECT_HANDLE second = createObject(kFirstSession, {{CKA_CLASS, CKO_SECRET_KEY}});
    CK_BYTE state = 0;
    EXPECT_EQ(p11()->C_SetOperationState(kFirstSession, &state, 1, second, first), CKR_OK);
    EXPECT_TRUE(token.lastCall("C_SetOperationState").hasArguments(1, &state, 1, 1002, 1001));
    EXPECT_EQ(p11()->C_SetOperationState(kFirstSession, &state, 1, 0, 0), CKR_OK);
    EXPECT_TRUE(token.lastCall("C_SetOperationState").hasArguments(1, &state, 1, 0, 0));

    forget();
    EXPECT_EQ(p11()->C_SetOperationState(kFirstSession, &state, 1, 256, first),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p11()->C_SetOperationState(kFirstSession, &state, 1, first, 256),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_THAT(token.calls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Trace, LoginTest, testing::Bool(), CallTest::nameOf);

} // namespace
} // namespace torvik::test
