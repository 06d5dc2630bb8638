#include "ContainerTest.h"

namespace torvik::test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

using Rebuild = ContainerTest;

TEST_F(Rebuild, WritesExactObjectsAndRecords)
{
    const Identity alice("alice");
    put(alice);
    begin();

    ASSERT_EQ(rebuild(), CKR_OK);

    EXPECT_THAT(
        templatesOf("C_CreateObject"),
        ElementsAre(
            Attributes{kData,
                       kOnToken,
                       kPublic,
                       kCsp,
                       {CKA_LABEL, alice.label()},
                       {CKA_VALUE, Bytes{1, 5, 'a', 'l', 'i', 'c', 'e', 2, 1, 1}}},
            Attributes{
                kData, kPublic, kCsp, kReferenceLabel, {CKA_VALUE, alice.label()}, kOnToken}));
    EXPECT_THAT(
        templatesOf("C_FindObjectsInit"),
        ElementsAre(
            Attributes{{CKA_CLASS, CKO_CERTIFICATE}, kOnToken, {CKA_CERTIFICATE_TYPE, CKC_X_509}},
            Attributes{{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_KEY_TYPE, CKK_RSA}, {CKA_ID, "alice"}},
            Attributes{kData, kPublic, kCsp},
            Attributes{kData, kPublic, {CKA_APPLICATION, "NRVCSP"}},
            Attributes{kData, kPublic, kCsp, kReferenceLabel}));
    EXPECT_EQ(
        textsOf(trace, "KC_ReinitializeRules"),
        (Texts{
            "Enterring function",
            "search for all possible User Certificates",
            "Certificate Found '0x000003E9' = 0",
            "1 Certificates Found = 0",
            "Update the CKO_DATA_OBJECT-Certificate array with cert that have a Key Pair",
            "1 Certificates with key (pair) = 0",
            "Search for all possible Key Containers Data Objects",
            "0 Key Container with matching certificate = 0",
            "No 5.x Key Containers Data Objects found, search 4.x ones if any",
            "Create missing Key Containers (Loop)",
            "Key container not found for a user's certificate: creating it as Token object",
            "Search latest certificate with SC Logon OID",
            "No Default SC Logon Certificate -> Search for latest User certificate (Sign+Decrypt)",
            "Set Default Key Container (Certificate)",
            "Search Default Key Container Reference object",
            "Default Key Container Reference data does not exist: Create it (Token object)",
            "Leaving function = 0",
        }));
    EXPECT_THAT(textsOf(cardLog, "KC_ReinitializeRules"),
                ElementsAre("Enterring function", "Leaving function"));
}

TEST_F(Rebuild, FindsKeyPairs)
{
    const Identity rsa("rsa");
    const Identity ec("ec", KeyKind::P256);
    const Identity stranger("rsa");
    const auto changed = [](Attributes key, const Attribute& attribute) {
        *std::ranges::find(key, attribute.type, &Attribute::type) = attribute;
        return key;
    };
    const Attribute otherId{CKA_ID, "other"};
    const Attributes withoutModulus{
        {CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_KEY_TYPE, CKK_RSA}, {CKA_ID, "rsa"}};
    Bytes wrappedPoint = ec.publicValue;
    wrappedPoint.insert(wrappedPoint.begin(), {0x04, 65});

    const struct {
        const char* what;
        const Identity& owner;
        std::vector<Attributes> keys;
        bool loggedIn, found;
    } cases[] = {
        {"another key under its ID", rsa, {stranger.privateKey()}, true, false},
        {"under another ID",
         rsa,
         {stranger.privateKey(), changed(rsa.privateKey(), otherId)},
         true,
         true},
        {"behind a key without modulus", rsa, {withoutModulus, rsa.privateKey()}, true, true},
        {"public key", rsa, {rsa.publicKey()}, false, true},
        {"public key under another ID", rsa, {changed(rsa.publicKey(), otherId)}, false, true},
        {"public key after login", rsa, {rsa.publicKey()}, true, false},
        {"EC private key", ec, {ec.privateKey()}, true, true},
        {"EC public key", ec, {ec.publicKey()}, false, true},
        {"wrapped point",
         ec,
         {changed(ec.publicKey(), {CKA_EC_POINT, wrappedPoint})},
         false,
         false},
    };
    begin();
    for (const auto& row : cases) {
        wipe();
        token.editReader([&](Reader& reader) {
            reader.loggedIn = row.loggedIn ? std::optional(CKU_USER) : std::nullopt;
        });
        token.addObject(row.owner.certificate());
        for (const Attributes& key : row.keys) {
            token.addObject(key);
        }
        EXPECT_EQ(rebuild(), CKR_OK) << row.what;
        EXPECT_EQ(containerLabels().size(), row.found ? 1U : 0U) << row.what;
    }
}

TEST_F(Rebuild, GivesContainersOnlyToCertificatesThatOneCanDescribe)
{
    const Identity p384("p384", KeyKind::P384);
    const Identity longestId(std::string(255, 'i'));
    put(p384);
    put(longestId);
    put({std::string(256, 'i')});
    put({"other curve", KeyKind::Secp256k1});
    // Neither has a modulus, which must not make them a pair with a key that shows an empty one.
    Identity noModulus("none");
    noModulus.publicValue = {};
    for (const Bytes& der : {makeCertificate({.key = KeyKind::Ed25519}), bytesOf("garbage")}) {
        noModulus.der = der;
        put(noModulus);
    }
    begin();

    ASSERT_EQ(rebuild(), CKR_OK);
    EXPECT_THAT(containerLabels(), ElementsAre(p384.label(), longestId.label()));
    EXPECT_EQ(token.objects({{CKA_VALUE, p384.value(7)}}).size(), 1U);
    EXPECT_EQ(token.objects({{CKA_VALUE, longestId.value()}}).size(), 1U);
}

TEST_F(Rebuild, DestroysUnusedContainersOnlyAfterACertificateHasGone)
{
    const Identity alice("alice");
    put(alice);
    put(alice);
    putContainer("shared", alice.value());
    putContainer("second", alice.value());
    putContainer("orphan", {9, 3, 'b', 'o', 'b'});
    putContainer("bobby", {1, 3, 'b', 'o', 'b', 2, 1, 1});
    putContainer("short", {1, 6, 'a', 'l', 'i', 'c', 'e'});
    putContainer("empty", {});
    begin();

    ASSERT_EQ(rebuild(), CKR_OK);
    EXPECT_THAT(containerLabels(),
                ElementsAre("shared", "second", "orphan", "bobby", "short", "empty"));

    forget();
    destroySomeCertificate();
    EXPECT_THAT(containerLabels(), ElementsAre("shared", "bobby", "short", "empty"));
    EXPECT_THAT(defaults(), ElementsAre("shared"));
    EXPECT_THAT(
        textsOf(trace, "KC_ReinitializeRules"),
        testing::IsSupersetOf({"KC match certificate:hKC:0x     3ED hCert:0x     3EB = 0",
                               "2 Key Container with matching certificate = 0",
                               "Key Container marked as possible deletion [1]: '0x000003EF' = 0"}));
    EXPECT_THAT(textsOf(cardLog, "KC_ReinitializeRules"),
                ElementsAre("Enterring function", "Deletting not used KC: hKC:0x     3EE",
                            "C_DestroyObject returned 0x00000000",
                            "Deletting not used KC: hKC:0x     3EF",
                            "C_DestroyObject returned 0x00000000", "Leaving function"));
}

TEST_F(Rebuild, HasNoLimitOnCertificatesOrLabels)
{
    Identity identity("");
    token.addObject(identity.privateKey());
    Texts labels;
    for (CK_BYTE i = 0; i < 130; ++i) {
        identity.id = {0, i};
        token.addObject(identity.certificate());
        putContainer(labels.emplace_back(std::string(600, 'x') + std::to_string(i)),
                     identity.value());
    }
    begin();

    destroySomeCertificate();
    EXPECT_EQ(containerLabels(), labels);
    EXPECT_THAT(defaults(), ElementsAre(labels.front()));
}

TEST_F(Rebuild, TakesOver4xLabelsOnlyOnATokenWithoutCurrentObjects)
{
    const Identity alice("alice");
    const Identity bob("bob");
    const auto populate = [&] {
        wipe();
        put(alice);
        put(bob);
        putContainer("replaced", bytesOf("alice.."), "NRVCSP");
        putContainer({"old\0junk", 8}, bytesOf("alice.."), "NRVCSP");
        putContainer("too long", bytesOf("bob..."), "NRVCSP");
        putContainer("too short", {1}, "NRVCSP");
    };
    begin();

    populate();
    ASSERT_EQ(rebuild(), CKR_OK);
    EXPECT_THAT(containerLabels(), ElementsAre("old", bob.label()));
    EXPECT_THAT(defaults(), ElementsAre("old"));
    EXPECT_EQ(token.objects({{CKA_APPLICATION, "NRVCSP"}}).size(), 4U);

    populate();
    putReference("old");
    ASSERT_EQ(rebuild(), CKR_OK);
    EXPECT_THAT(containerLabels(), ElementsAre(alice.label(), bob.label()));
}

TEST_F(Rebuild, KeepsOneReferenceAndNoneWithoutAKeyPair)
{
    const Identity alice("alice");
    put(alice);
    putReference("chosen");
    putReference("second");
    begin();

    token.fail({"C_SetAttributeValue", 1}, CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(rebuild(), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_THAT(defaults(), ElementsAre("chosen", "second"));
    EXPECT_EQ(rebuild(CK_FALSE), CKR_OK);
    EXPECT_THAT(defaults(), ElementsAre("chosen"));
    EXPECT_EQ(rebuild(), CKR_OK);
    EXPECT_THAT(defaults(), ElementsAre(alice.label()));

    wipe();
    putReference("one");
    putReference("two");
    EXPECT_EQ(rebuild(CK_FALSE), CKR_OK);
    EXPECT_THAT(defaults(), IsEmpty());
}

TEST_F(Rebuild, FollowsTheZrSettings)
{
    const auto issued = [](const char* issuer) {
        return Identity(issuer, KeyKind::P256,
                        {.issuer = Name{{"CN", issuer}}, .keyUsage = "digitalSignature"});
    };
    const Identity chosen = issued("Home CA");
    put(endingIn(3000, "logon", kLogon));
    put(issued("Other CA"));
    put(chosen);
    set("ZRDefaultCert", 1);
    set("ZRIssuerCN", "home");
    begin();

    ASSERT_EQ(rebuild(), CKR_OK);
    import(endingIn(3001, "later logon", kLogon));
    EXPECT_THAT(defaults(), ElementsAre(chosen.label()));
    EXPECT_THAT(textsOf(trace, "KC_ReinitializeRules"),
                Contains("Registered CA Common Name = \"home\""));
}

TEST_F(Rebuild, FallsBackToSessionObjectsOnlyForSomeRefusals)
{
    const Identity alice("alice");
    begin();
    for (const CK_RV refusal :
         {CKR_DEVICE_MEMORY, CKR_USER_NOT_LOGGED_IN, CKR_TOKEN_WRITE_PROTECTED, CKR_DEVICE_ERROR}) {
        SCOPED_TRACE(refusal);
        const bool fallsBack = refusal != CKR_DEVICE_ERROR;
        wipe();
        put(alice);
        token.fail({"C_CreateObject", 1}, refusal);
        EXPECT_EQ(rebuild(), fallsBack ? CKR_OK : refusal);
        EXPECT_EQ(token.objects({kCsp, kInSession}).size(), fallsBack ? 1U : 0U);
        EXPECT_THAT(textsOf(cardLog, "KC_ReinitializeRules"),
                    Contains("Creation of Key container as Token object failed"));
    }
}

TEST_F(Rebuild, TransientRulesWriteToTheTokenOnlyAfterAChangeOfPin)
{
    put({"alice"});
    set("TransientRules", 3);
    begin();

    ASSERT_EQ(rebuild(), CKR_OK);
    EXPECT_EQ(token.calls("C_CreateObject").size(), 2U);
    EXPECT_EQ(token.objects({kCsp, kInSession}).size(), 2U);

    Bytes pin = bytesOf(kUserPin);
    ASSERT_EQ(p11()->C_SetPIN(session, pin.data(), pin.size(), pin.data(), pin.size()), CKR_OK);
    EXPECT_EQ(token.objects({kCsp, kOnToken}).size(), 2U);
}

} // namespace
} // namespace torvik::test
