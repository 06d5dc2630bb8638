#include "ContainerTest.h"

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

using SetAsDefault = ContainerTest;

TEST_F(SetAsDefault, CreatesTheReferenceAndLogsWithoutTheTrace)
{
    cardLog.enable();
    start();
    session = openSession();
    token.fail({"C_CreateObject", 1}, CKR_DEVICE_MEMORY);

    ASSERT_EQ(setDefault("mine"), CKR_OK);

    const Attributes reference{kData, kPublic, kReferenceLabel, kCsp};
    EXPECT_THAT(templatesOf("C_FindObjectsInit"), ElementsAre(reference));
    EXPECT_THAT(templatesOf("C_CreateObject"),
                ElementsAre(reference + Attributes{kOnToken}, reference + Attributes{kInSession}));
    EXPECT_THAT(defaults(), ElementsAre("mine"));
    EXPECT_THAT(textsOf(cardLog, "KC_SetAsDefault"),
                ElementsAre("Entring function", "Creating default container data object in token",
                            "Failed to create data object as token one",
                            "Creating default container data object as session one",
                            "Setting the value of the default container", "Leaving function"));

    ASSERT_EQ(rebuild(), CKR_OK);
    EXPECT_THAT(cardLog.records("KC_ReinitializeRules"), IsEmpty());
}

TEST_F(SetAsDefault, TakesTheValueUpToTheAtSignAndLeavesOneReference)
{
    putReference("first");
    putReference("second");
    begin();

    token.fail({"C_SetAttributeValue", 1}, CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(setDefault("refused"), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(p11().C_NRV_SetSpecificParam(session, NRV_PARAM_DEFAULT_CONTAINER, 3, nullptr),
              CKR_ARGUMENTS_BAD);
    EXPECT_THAT(defaults(), ElementsAre("first"));

    for (const auto& [value, stored] :
         {std::pair("abc@d@e", "abc"), {"@abc", ""}, {"whole", "whole"}, {"", ""}}) {
        EXPECT_EQ(setDefault(value), CKR_OK);
        EXPECT_THAT(defaults(), ElementsAre(stored));
    }
    EXPECT_THAT(trace.records("KC_SetAsDefault"), IsEmpty());
}

TEST_F(SetAsDefault, InTokenModeFirstPutsTheContainersOnTheToken)
{
    put({"alice"});
    set("TransientRules", 5);
    begin();
    ASSERT_EQ(rebuild(), CKR_OK);
    ASSERT_THAT(token.objects({kCsp, kOnToken}), IsEmpty());

    ASSERT_EQ(setDefault("mine"), CKR_OK);
    EXPECT_EQ(token.objects({kCsp, kOnToken}).size(), 2U);
    EXPECT_EQ(token.objects({kReferenceLabel, kOnToken, {CKA_VALUE, "mine"}}).size(), 1U);
}

} // namespace
} // namespace torvik::test
