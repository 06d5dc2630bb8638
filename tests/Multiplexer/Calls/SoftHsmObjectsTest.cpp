/*
 * Runs object and session calls through the module against a real SoftHSM library that sits beside
 * a scripted token. SetUp works in a fixed order: both libraries are added before the start, the
 * slot is looked up after it, and the login comes before the key, because a private object can be
 * created only by a logged-in user. The tests then use the fixture's slot, session and key, and
 * the last one replaces the session in a loop. The suite runs twice, once per value of its Bool
 * parameter.
 */
#include "CallTest.h"

namespace torvik::test {
namespace {

using testing::IsEmpty;

/// SoftHSM behind a scripted library, with one private AES key on its token.
class SoftHsmObjectsTest : public CallTest {
protected:
    void SetUp() override
    {
        CallTest::SetUp();
        addToken().addObject({{CKA_LABEL, "scripted"}});
        addSoftHsm();
        start();
        slot = slotOf(kSoftHsmLabel);
        session = openSession(slot);
        login(session);
        key = createObject(session, {{CKA_CLASS, CKO_SECRET_KEY},
                                     {CKA_KEY_TYPE, CKK_AES},
                                     {CKA_TOKEN, true},
                                     {CKA_PRIVATE, true},
                                     {CKA_EXTRACTABLE, true},
                                     label,
                                     value,
                                     mechanisms});
    }

    const Attribute label{CKA_LABEL, "key"};
    const Attribute value{CKA_VALUE, Bytes(16, 0xAB)};
    const Attribute mechanisms{CKA_ALLOWED_MECHANISMS, CKM_AES_CBC};
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE key = 0;
};

TEST_P(SoftHsmObjectsTest, AKeyKeepsItsAllowedMechanismsAndItsValueStaysOutOfTheLogs)
{
    // The copy gets a new label and, in a second step, an ID by which it can be found apart from
    // the key.
    Template renamed{{CKA_LABEL, "copy"}};
    Template id{{CKA_ID, "id"}};
    CK_OBJECT_HANDLE copy = 0;
    ASSERT_EQ(p11()->C_CopyObject(session, key, renamed.data(), 1, &copy), CKR_OK);
    EXPECT_EQ(p11()->C_SetAttributeValue(session, copy, id.data(), 1), CKR_OK);
    EXPECT_EQ(findObject(session, {{CKA_ID, "id"}}), copy);
    EXPECT_EQ(readAttribute(session, copy, CKA_ALLOWED_MECHANISMS), mechanisms);
    EXPECT_EQ(readAttribute(session, copy, CKA_VALUE), value);
    EXPECT_EQ(p11()->C_DestroyObject(session, copy), CKR_OK);
    // The empty template matches whatever the session can see, so this shows that destroying the
    // copy left the key alone.
    EXPECT_EQ(findObject(session, {}), key);
    // Sixteen bytes of 0xAB would appear in a hex dump as a run of ABAB, so eight digits are
    // enough to detect even a shortened one.
    EXPECT_THAT(trace.text() + cardLog.text(), testing::Not(testing::HasSubstr("ABABABAB")));

    // The key allows CKM_AES_CBC alone, so ECB is refused at the start of the operation.
    CK_MECHANISM forbidden{CKM_AES_ECB, nullptr, 0};
    EXPECT_EQ(p11()->C_EncryptInit(session, &forbidden, key), CKR_MECHANISM_INVALID);
}

TEST_P(SoftHsmObjectsTest, SessionsReportTheVirtualSlotAndEndWithTheirLogin)
{
    CK_SESSION_INFO info{};
    ASSERT_EQ(sessionInfo(openSession(slot, kReadOnly), &info), CKR_OK);
    EXPECT_EQ(info.slotID, slot);
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);

    // Closing the last session also ends the login. The key is still on the token, but it is
    // private, so the new session finds nothing.
    EXPECT_EQ(p11()->C_CloseAllSessions(slot), CKR_OK);
    EXPECT_EQ(sessionInfo(session), CKR_SESSION_HANDLE_INVALID);
    EXPECT_THAT(findObjects(openSession(slot)), IsEmpty());
}

/// SoftHSM gives an object a new handle each time that its last session has been closed.
TEST_P(SoftHsmObjectsTest, ATokenCanBeReopenedFarMoreOftenThanTheTableHasEntries)
{
    // This session on the scripted token stays open throughout, so its object must keep the same
    // handle while the loop uses up entries around it.
    const CK_SESSION_HANDLE scripted = openSession(1);
    const CK_OBJECT_HANDLE kept = findObject(scripted, {});
    const Attribute note{CKA_LABEL, "note"};
    // A public object is visible without a login. The private key is not, so the searches below
    // find the note.
    createObject(session, {{CKA_CLASS, CKO_DATA}, {CKA_TOKEN, true}, {CKA_PRIVATE, false}, note});
    // Making a token object has opened the module's own session, which would keep the handles.
    ASSERT_EQ(p11()->C_CloseAllSessions(slot), CKR_OK);

    CK_OBJECT_HANDLE highest = 0;
    for (CK_ULONG round = 0; round < 2 * kTableSize + 50; ++round) {
        session = openSession(slot);
        const CK_OBJECT_HANDLE found = findObject(session, {});
        ASSERT_EQ(readAttribute(session, found, CKA_LABEL), note) << round;
        ASSERT_EQ(p11()->C_CloseSession(session), CKR_OK);
        highest = std::max(highest, found);
    }
    // There were more than twice as many rounds as entries, so a highest handle equal to the table
    // size shows that entries are reused.
    EXPECT_EQ(highest, kTableSize);
    EXPECT_EQ(readAttribute(scripted, kept, CKA_LABEL), Attribute(CKA_LABEL, "scripted"));
}

INSTANTIATE_TEST_SUITE_P(Trace, SoftHsmObjectsTest, testing::Bool(), CallTest::nameOf);

} // namespace
} // namespace torvik::test
