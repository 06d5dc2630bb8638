#include "ContainerTest.h"

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

using Update = ContainerTest;

TEST_F(Update, WritesExactObjectsAndRecords)
{
    const Identity old = endingIn(2100, "old");
    const Identity added("added", KeyKind::P256);
    put(old);
    putContainer("old one", old.value());
    putReference("old one");
    begin();

    import(added);

    const Attribute label{CKA_LABEL, added.label()};
    EXPECT_EQ(templatesOf("C_CreateObject").back(),
              (Attributes{kData, kOnToken, kPublic, label, kCsp, {CKA_VALUE, added.value(6)}}));
    EXPECT_THAT(defaults(), ElementsAre(added.label()));
    EXPECT_THAT(
        templatesOf("C_FindObjectsInit"),
        ElementsAre(
            Attributes{{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_KEY_TYPE, CKK_EC}, {CKA_ID, "added"}},
            Attributes{kData, kPublic, kReferenceLabel, kCsp},
            Attributes{kData, kPublic, {CKA_LABEL, "old one"}, kCsp},
            Attributes{{CKA_CLASS, CKO_CERTIFICATE}, kOnToken, {CKA_ID, "old"}},
            Attributes{{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_KEY_TYPE, CKK_RSA}, {CKA_ID, "old"}},
            Attributes{kData, kPublic, label, kCsp},
            Attributes{kData, kPublic, kCsp, {CKA_VALUE, added.value(6)}},
            Attributes{kData, kPublic, kCsp, {CKA_VALUE, added.value(1)}},
            Attributes{kData, kPublic, kReferenceLabel, kCsp}));
    EXPECT_EQ(
        textsOf(trace, "KC_UpdateRules"),
        (Texts{
            "Enterring function",
            "Search input object class",
            "Check if input certificate is SC Logon type",
            "Generate Current Key Container Name (Label)",
            "Search  Default Key Container Information",
            "Get Default Key Container Name (DKC Value -> KC Label)",
            "Get Default Key Container Value",
            "Build template to read value",
            "Search  Default Certificate Information",
            "Default Certificate Found, getting its value",
            "Search  Current Key Container and create/update it if necessary",
            "Search Current Key Container object with CKA_VALUE = TLV(CKA_ID)|TLV(CertType)",
            "Search again Current Key Container object with CKA_VALUE = TLV(CKA_ID)|TLV(CertType) with different CertType",
            "Current Key Container does not exist: Create it with CKA_VALUE = TLV(CKA_ID)|TLV(CertType)",
            "Create Current Key Container as Token Object",
            "Certificate Update Rules",
            "Set new certificate as default one",
            "Leaving function = 0",
        }));
    EXPECT_THAT(textsOf(cardLog, "KC_UpdateRules"),
                ElementsAre("Create Current Key Container as Token Object", "Leaving function"));
}

TEST_F(Update, WritesNothingButForACertificateWithAKeyPair)
{
    const auto expectEnd = [&](const char* reason) {
        EXPECT_THAT(textsOf(trace, "KC_UpdateRules"),
                    ElementsAre("Enterring function", "Search input object class", reason,
                                "Leaving function = 6"));
        EXPECT_THAT(token.objects({kCsp}), IsEmpty());
        forget();
    };
    begin();

    createObject(session, {kData, kOnToken});
    expectEnd("Leaving function: object is not a CKO_CERTIFICATE = 6");
    createObject(session, Identity("no key").certificate());
    expectEnd("Leaving function = 6");
    import({std::string(256, 'i')});
    expectEnd("Leaving function = 6");
}

TEST_F(Update, KeepsAValidDefaultAndRebuildsForAnyOther)
{
    const Identity chosen = endingIn(2200, "chosen");
    const Identity latest = endingIn(2300, "latest");
    const Identity added = endingIn(2100, "added");
    const Identity keyless("keyless");
    const struct {
        const char* what;
        const char* reference;
        Bytes container;
        bool valid;
    } cases[] = {
        {"valid", "mine", chosen.value(), true},
        {"a bare CKA_ID", "mine", chosen.id, true},
        {"empty reference", "", chosen.value(), false},
        {"no such container", "gone", chosen.value(), false},
        {"value too short", "mine", {1, 7, 'c', 'h', 'o', 's', 'e', 'n'}, false},
        {"no such certificate", "mine", {1, 1, 'x', 2, 1, 1}, false},
        {"no key pair", "mine", keyless.value(), false},
    };
    begin();
    for (const auto& [what, reference, container, valid] : cases) {
        wipe();
        put(chosen);
        put(latest);
        token.addObject(keyless.certificate());
        putContainer("mine", container);
        putReference(reference);
        import(added);
        EXPECT_THAT(defaults(), ElementsAre(valid ? "mine" : latest.label())) << what;
        EXPECT_EQ(token.objects({{CKA_VALUE, added.value()}}).size(), 1U) << what;
    }
}

TEST_F(Update, ReusesAContainerThatIsThere)
{
    const Identity alice("alice");
    const struct {
        std::string label;
        Bytes before, after;
    } cases[] = {
        {alice.label(), bytesOf("outdated"), alice.value()},
        {"theirs", alice.value(), alice.value()},
        {"theirs", alice.value(2), alice.value(2)},
    };
    begin();
    for (const auto& [label, before, after] : cases) {
        wipe();
        putContainer(label, before);
        import(alice);
        EXPECT_THAT(containerLabels(), ElementsAre(label));
        EXPECT_EQ(token.objects({{CKA_VALUE, after}}).size(), 1U) << label;
        EXPECT_THAT(defaults(), ElementsAre(label));
    }
}

TEST_F(Update, MakesTheNewCertificateTheDefaultWhenTheRebuildCannot)
{
    begin();
    // The rebuild passes over this curve, and so leaves no default.
    const Identity otherCurve("k1", KeyKind::Secp256k1);
    import(otherCurve);
    EXPECT_THAT(defaults(), ElementsAre(otherCurve.label()));
    EXPECT_EQ(token.objects({{CKA_VALUE, otherCurve.value(0)}}).size(), 1U);

    wipe();
    const Identity alice("alice");
    token.addObject({{CKA_CLASS, CKO_CERTIFICATE}, {CKA_CERTIFICATE_TYPE, CKC_X_509}});
    import(alice);
    EXPECT_EQ(trace.records("KC_ReinitializeRules").back().rv, CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_THAT(defaults(), ElementsAre(alice.label()));
}

TEST_F(Update, InTokenModeLooksPastSessionObjects)
{
    const Identity alice("alice");
    put(alice);
    set("TransientRules", 5);
    begin();
    ASSERT_EQ(rebuild(), CKR_OK);

    createObject(session, alice.certificate());
    EXPECT_EQ(token.objects({kOnToken, {CKA_VALUE, alice.value()}}).size(), 1U);
    EXPECT_EQ(token.objects({kOnToken, {CKA_VALUE, alice.label()}}).size(), 1U);
}

} // namespace
} // namespace torvik::test
