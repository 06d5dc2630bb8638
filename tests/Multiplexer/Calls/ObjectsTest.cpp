#include "CallTest.h"

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::SizeIs;

constexpr CK_SESSION_HANDLE kSession = kFirstSession;
constexpr CK_SESSION_HANDLE kOtherSession = 0x20002;

/// Two libraries with a session each. Object 1 is a data object of the first.
class ObjectsTest : public CallTest {
protected:
    void SetUp() override
    {
        CallTest::SetUp();
        token.addObject({{CKA_CLASS, CKO_DATA}, {CKA_LABEL, "a label of 25 characters."}});
        start();
        openSession(1);
        openSession(2);
        findObject(kSession, {});
        forget();
    }

    /// Gives the module that many more objects of a token.
    void addKnownObjects(ScriptedToken& owner, CK_SESSION_HANDLE session, CK_ULONG count)
    {
        for (CK_ULONG i = 0; i < count; ++i) {
            owner.addObject({{CKA_CLASS, CKO_DATA}, {CKA_ID, i}});
        }
        findObjects(session);
    }

    /// A new handle for a copy of object 1.
    CK_OBJECT_HANDLE copy(CK_RV expected = CKR_OK)
    {
        CK_OBJECT_HANDLE made = kAllOnes;
        EXPECT_EQ(p11()->C_CopyObject(kSession, 1, nullptr, 0, &made), expected);
        return made;
    }

    CK_RV touch(CK_OBJECT_HANDLE object, CK_SESSION_HANDLE session = kSession)
    {
        CK_ULONG size = 0;
        return p11()->C_GetObjectSize(session, object, &size);
    }

    ScriptedToken& token = addToken();
    ScriptedToken& other = addToken();
};

TEST_P(ObjectsTest, AnObjectKeepsItsHandleUntilItIsDestroyed)
{
    Template renamed{{CKA_LABEL, "copy"}};
    CK_OBJECT_HANDLE made = 0;
    ASSERT_EQ(p11()->C_CopyObject(kSession, 1, renamed.data(), 1, &made), CKR_OK);
    EXPECT_EQ(made, 2U);
    if (tracing()) {
        EXPECT_EQ(normalised(trace.records().back().text),
                  "<--\n   phNewObject          = PTR (2)\n");
    }
    EXPECT_EQ(findObject(openSession(), {{CKA_LABEL, "copy"}}), 2U);
    EXPECT_EQ(copy(), 3U);

    token.fail({"C_DestroyObject", 1}, CKR_DEVICE_ERROR);
    EXPECT_EQ(p11()->C_DestroyObject(kSession, 2), CKR_DEVICE_ERROR);
    EXPECT_EQ(touch(2), CKR_OK);
    EXPECT_EQ(p11()->C_DestroyObject(kSession, 2), CKR_OK);
    EXPECT_THAT(token.objects({{CKA_LABEL, "copy"}}), IsEmpty());

    EXPECT_EQ(touch(2), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(token.lastCall("C_GetObjectSize").argument(1), 0U);
    EXPECT_EQ(copy(), 2U);
}

TEST_P(ObjectsTest, AHandleOutOfRangeOrOfAnotherLibraryReachesNoToken)
{
    ASSERT_EQ(other.addObject({{CKA_CLASS, CKO_DATA}}), kFirstRealObject);
    ASSERT_EQ(findObject(kOtherSession, {}), 2U);
    forget();
    Template value{{CKA_VALUE, "value"}};
    for (const CK_OBJECT_HANDLE object : {2UL, 256UL, 257UL, kAllOnes}) {
        CK_OBJECT_HANDLE made = 0;
        EXPECT_THAT((std::array{touch(object), p11()->C_DestroyObject(kSession, object),
                                p11()->C_CopyObject(kSession, object, value.data(), 1, &made),
                                p11()->C_GetAttributeValue(kSession, object, value.data(), 1),
                                p11()->C_SetAttributeValue(kSession, object, value.data(), 1)}),
                    testing::Each(CKR_OBJECT_HANDLE_INVALID))
            << object;
    }
    EXPECT_EQ(touch(256, 0), CKR_SESSION_HANDLE_INVALID);
    EXPECT_THAT(token.calls(), IsEmpty());
    EXPECT_THAT(other.calls(), IsEmpty());
}

TEST_P(ObjectsTest, ATableFullOfLiveObjectsRefusesMoreAndLeavesNoneBehind)
{
    addKnownObjects(token, kSession, kTableSize - 1);
    EXPECT_EQ(copy(CKR_HOST_MEMORY), 0U);
    EXPECT_THAT(token.objects(), SizeIs(kTableSize));

    // An answer that says nothing about the object, or an exception, does not make it dead.
    token.fail("C_GetAttributeValue", CKR_DEVICE_ERROR);
    token.throwAt({"C_GetAttributeValue", 9});
    other.addObject({{CKA_CLASS, CKO_DATA}});
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 9;
    ASSERT_EQ(p11()->C_FindObjectsInit(kOtherSession, nullptr, 0), CKR_OK);
    EXPECT_EQ(p11()->C_FindObjects(kOtherSession, &found, 1, &count), CKR_HOST_MEMORY);
    EXPECT_EQ(count, 0U);
    EXPECT_THAT(other.objects(), SizeIs(1));
    EXPECT_THAT(findObjects(kSession), SizeIs(kTableSize));
}

TEST_P(ObjectsTest, AFullTableReusesForgottenObjectsBeforeThoseOfIdleTokens)
{
    addKnownObjects(other, kOtherSession, 2);
    addKnownObjects(token, kSession, kTableSize - 3);
    ASSERT_EQ(p11()->C_CloseSession(kOtherSession), CKR_OK);
    const CK_OBJECT_HANDLE last = findObject(kSession, {{CKA_ID, kTableSize - 4}});
    token.edit([](TokenState& state) { state.objects.erase(state.objects.rbegin()->first); });

    EXPECT_EQ(copy(), last);
    EXPECT_EQ(copy(), 2U);
    EXPECT_EQ(touch(3, openSession(2)), CKR_OK);
    copy(CKR_HOST_MEMORY);

    // A session that is only left in the table does not keep its token's objects alive.
    other.pullToken();
    EXPECT_EQ(copy(), 3U);
}

TEST_P(ObjectsTest, ALengthWithoutABufferReachesTheLibraryAsZero)
{
    CK_BYTE buffer[8]{};
    CK_ATTRIBUTE wanted[] = {{CKA_LABEL, nullptr, 99}, {CKA_CLASS, buffer, sizeof buffer}};
    token.on("C_GetAttributeValue", [&](const Call&) {
        EXPECT_EQ(wanted[0].ulValueLen, 0U);
        EXPECT_EQ(wanted[1].ulValueLen, sizeof buffer);
        return std::nullopt;
    });
    EXPECT_EQ(p11()->C_GetAttributeValue(kSession, 1, wanted, 2), CKR_OK);
    EXPECT_EQ(wanted[0].ulValueLen, 25U);
}

// Until the library has answered CKR_OK, a buffer holds whatever the application left in it.
TEST_P(ObjectsTest, OnlyAValueThatTheLibraryHasWrittenIsTraced)
{
    Template wanted{{CKA_LABEL, std::string(25, '?')}};
    const auto expectLabel = [&](CK_RV rv, const std::string& onExit) {
        EXPECT_EQ(p11()->C_GetAttributeValue(kSession, 1, wanted.data(), 1), rv);
        if (tracing()) {
            const auto has = [](const std::string& label) {
                return testing::Field(&LogRecord::text, HasSubstr(" = " + label + " (25)\n"));
            };
            EXPECT_THAT(trace.records(), ElementsAre(has("NULL_PTR"), has(onExit)));
        }
        forget();
    };
    expectLabel(CKR_OK, "a label of 25 characters.");
    for (const CK_RV rv : {CKR_ATTRIBUTE_TYPE_INVALID, CKR_SESSION_HANDLE_INVALID}) {
        token.fail("C_GetAttributeValue", rv);
        expectLabel(rv, "NULL_PTR");
    }
    // Refused before it reaches the library.
    expectLabel(CKR_SESSION_HANDLE_INVALID, "NULL_PTR");
}

TEST_P(ObjectsTest, AValueIsLoggedOnlyWhenItsObjectIsKnownToBeNoKey)
{
    const struct {
        Attributes object;
        bool shown;
    } cases[] = {
        {{{CKA_CLASS, CKO_SECRET_KEY}}, false}, {{{CKA_CLASS, CKO_PRIVATE_KEY}}, false},
        {{{CKA_LABEL, "no class"}}, false},     {{{CKA_CLASS, CKO_PUBLIC_KEY}}, true},
        {{{CKA_CLASS, CKO_DATA}}, true},
    };
    const auto hasValue = [](bool shown, const char* value = "C0FFEE") {
        return testing::Field(&LogRecord::text,
                              HasSubstr("CKA_VALUE             = " +
                                        (shown ? std::string(value) + " (3)" : "(sensitive)") +
                                        "\n"));
    };
    for (const auto& [attributes, shown] : cases) {
        SCOPED_TRACE(testing::PrintToString(attributes));
        CK_OBJECT_HANDLE object = createObject(kSession, attributes);
        Template value{{CKA_VALUE, Bytes{0xC0, 0xFF, 0xEE}}};
        forget();
        EXPECT_EQ(p11()->C_SetAttributeValue(kSession, object, value.data(), 1), CKR_OK);
        EXPECT_EQ(p11()->C_GetAttributeValue(kSession, object, value.data(), 1), CKR_OK);
        EXPECT_EQ(p11()->C_CopyObject(kSession, object, value.data(), 1, &object), CKR_OK);

        if (tracing()) {
            const auto any = testing::_;
            EXPECT_THAT(trace.records(),
                        ElementsAre(hasValue(shown), any, hasValue(shown, "NULL_PTR"),
                                    hasValue(shown), hasValue(shown), any));
            EXPECT_THAT(cardLog.records(), ElementsAre(hasValue(shown), any));
        } else {
            EXPECT_THAT(token.calls("C_GetAttributeValue"), SizeIs(1));
        }
    }
}

TEST_P(ObjectsTest, AClassThatCannotBeAskedForHidesTheValueAndChangesNoAnswer)
{
    Template value{{CKA_VALUE, Bytes{0xC0, 0xFF, 0xEE}}};
    token.throwAt("C_GetAttributeValue");
    EXPECT_EQ(p11()->C_SetAttributeValue(kSession, 1, value.data(), 1), CKR_OK);
    token.fail("C_GetAttributeValue", CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11()->C_SetAttributeValue(kSession, 1, value.data(), 1), CKR_OK);
    EXPECT_EQ(p11()->C_SetAttributeValue(kSession, 256, value.data(), 1),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p11()->C_SetAttributeValue(0, 1, value.data(), 1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_THAT(trace.text() + cardLog.text(), Not(HasSubstr("C0FFEE")));
}

TEST_P(ObjectsTest, TheCardLogHasEachChangeWithItsOutcome)
{
    const RecordsOf setting{"C_SetAttributeValue"};
    const LogRecord setEntry = setting.entry(
        1,
        "-->\n   hSession  = 65537 (1),\n   hObject   = 1 (1001),\n   pTemplate = PTR,\n      {\n       CKA_LABEL             = 100%s%n (7)\n   }\n   ulCount   = 1\n   ");
    Template label{{CKA_LABEL, "100%s%n"}};
    token.fail({"C_SetAttributeValue", 1}, CKR_DEVICE_ERROR);
    token.throwAt({"C_SetAttributeValue", 2});
    p11()->C_SetAttributeValue(kSession, 1, label.data(), 1);
    p11()->C_SetAttributeValue(kSession, 1, label.data(), 1);
    expectRecords(cardLog, {setEntry, setting.entry(1, "C_SetAttributeValue returned 0x00000030\n"),
                            setEntry, setting.entry(1, "###  C_SetAttributeValue FAILED\n")});

    const RecordsOf destroying{"C_DestroyObject"};
    const std::string destroyEntry = "-->\n   hSession = 65537 (1),\n   hObject  = ";
    readAttribute(kSession, copy(), CKA_LABEL);
    p11()->C_DestroyObject(kSession, 256);
    p11()->C_DestroyObject(kSession, 1);
    expectRecords(cardLog, {destroying.entry(1, destroyEntry + "256 (-1)\n   "),
                            destroying.entry(1, destroyEntry + "1 (1001)\n   "),
                            destroying.entry(1, "C_DestroyObject returned 0x00000000\n")});
}

INSTANTIATE_TEST_SUITE_P(Trace, ObjectsTest, testing::Bool(), CallTest::nameOf);

using CardLogTest = ModuleTest;

TEST_F(CardLogTest, ObjectCallsWriteNothingToItWhileTheTraceIsOff)
{
    addToken().addObject({{CKA_CLASS, CKO_DATA}});
    cardLog.enable();
    start();
    const CK_OBJECT_HANDLE object = findObject(openSession(), {});
    Template label{{CKA_LABEL, "label"}};
    EXPECT_EQ(p11()->C_SetAttributeValue(kSession, object, label.data(), 1), CKR_OK);
    EXPECT_EQ(p11()->C_DestroyObject(kSession, object), CKR_OK);
    EXPECT_EQ(cardLog.text(), "");
}

} // namespace
} // namespace torvik::test
