/*
 * Checks what the module makes of C_CreateObject: which attributes it adds, drops or refuses, what
 * the trace shows, and when the creation of a certificate leads to a key container. The first
 * tests use a scripted token, whose recorded calls show the template that really arrived. The last
 * one runs the module against SoftHSM and reads the results back through the module.
 */
#include "ContainerTest.h"

#include <openssl/sha.h>

namespace torvik::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

using CreateObject = ContainerTest;

TEST_F(CreateObject, CompletesACertificateAndDropsTheModulusBits)
{
    const Identity alice("", KeyKind::P256, {.issuer = Name{{"O", "Example"}}, .serial = "1A2B"});
    Bytes digest(SHA_DIGEST_LENGTH);
    SHA1(alice.publicValue.data(), alice.publicValue.size(), digest.data());
    const Attribute certificate{CKA_CLASS, CKO_CERTIFICATE};
    const Attribute value{CKA_VALUE, alice.der};
    const Attribute garbage{CKA_VALUE, "garbage"};
    // 02021A2B is the serial number as DER: tag 02, length 02 and the bytes 1A 2B. The id is the
    // SHA-1 of the public point.
    const Attribute label{CKA_LABEL, "Alice's Example ID - 02021A2B"};
    const Attribute id{CKA_ID, digest};
    // Where CKA_VALUE occurs twice the last one counts: garbage at the front does no harm, at the
    // end it leaves nothing to add. An empty CKA_LABEL counts as given and is not replaced.
    const struct {
        Attributes given, added;
    } cases[] = {
        {{garbage, certificate, value}, {label, id}},
        {{certificate, value, {CKA_LABEL}}, {id}},
        {{certificate, value, {CKA_ID, "mine"}}, {label}},
        {{certificate, value, garbage}, {}},
        {{certificate}, {}},
        {{kData, value}, {}},
    };
    set("CheckModulusBits", 0);
    begin();
    for (const auto& [given, added] : cases) {
        createObject(session, Attributes{{CKA_MODULUS_BITS, 1024UL}} + given);
        EXPECT_EQ(templatesOf("C_CreateObject").back(), given + added);
    }
    // None of the templates so far had CKA_TOKEN set, so no rules may have run; the next
    // certificate has it.
    EXPECT_THAT(trace.records("KC_UpdateRules"), IsEmpty());

    // The rules go by the generated CKA_ID.
    token.addObject(alice.privateKey());
    createObject(session, {certificate, kOnToken, value});
    Identity completed = alice;
    completed.id = digest;
    EXPECT_EQ(token.objects({{CKA_VALUE, completed.value(6)}}).size(), 1U);
}

TEST_F(CreateObject, TracesTheApplicationsTemplateWithoutItsSecrets)
{
    begin();
    createObject(session, {{CKA_CLASS, CKO_SECRET_KEY}, {CKA_VALUE, "top secret"}});

    const std::vector<LogRecord> records = normalised(trace.records("C_CreateObject"));
    ASSERT_EQ(records.size(), 2U);
    EXPECT_THAT(
        records[0].text,
        testing::AllOf(
            testing::StartsWith(
                "-->\n   hSession          = 65537 (1),\n   pTemplate         = PTR,\n"),
            testing::HasSubstr("(sensitive)"),
            testing::EndsWith("\n   ulCount           = 2,\n   phObject          = PTR (0)\n   ")));
    EXPECT_EQ(records[1].text, "<--\n   phObject          = PTR (1)\n   ");
    EXPECT_THAT(trace.text() + cardLog.text(), testing::Not(testing::HasSubstr("top secret")));
}

TEST_F(CreateObject, RewritesTheTemplateForAnOlderToken)
{
    // For version 2.1 a false CKA_ALWAYS_AUTHENTICATE is dropped, while a true one makes the call
    // fail before the token gets it, hence the single template below.
    token.editReader([](Reader& reader) { reader.cryptokiVersion = {2, 1}; });
    begin();
    const Attributes key{{CKA_CLASS, CKO_PRIVATE_KEY}, {CKA_MODULUS_BITS, 1024UL}};

    const CK_OBJECT_HANDLE object =
        createObject(session, key + Attributes{{CKA_ALWAYS_AUTHENTICATE, false}});
    EXPECT_THROW(createObject(session, key + Attributes{{CKA_ALWAYS_AUTHENTICATE, true}}),
                 std::runtime_error);
    EXPECT_THAT(templatesOf("C_CreateObject"), ElementsAre(key));
    EXPECT_EQ(readAttribute(session, object, CKA_CLASS), key.front());
}

TEST_F(CreateObject, ReadsThroughNoNullPointerAndSendsNoValueThatItCouldNotCopy)
{
    begin();
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    EXPECT_EQ(p11()->C_CreateObject(session, nullptr, 3, &object), CKR_ARGUMENTS_BAD);
    // The null template goes to the token as it is, with its count, under the token's own session
    // 1.
    EXPECT_TRUE(token.lastCall("C_CreateObject").hasArguments(1, nullptr, 3, &object));

    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    // Lengths without pointers, ahead of and behind a real class, so a search for the class or the
    // value meets null.
    CK_ATTRIBUTE hollow[] = {{CKA_CLASS, nullptr, sizeof certificate},
                             {CKA_TOKEN, nullptr, 1},
                             {CKA_CLASS, &certificate, sizeof certificate},
                             {CKA_VALUE, nullptr, 500}};
    EXPECT_EQ(p11()->C_CreateObject(session, hollow, 4, &object), CKR_ATTRIBUTE_VALUE_INVALID);

    forget();
    // CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG, a length that no copy can have, so the
    // call must fail before it reaches the token.
    CK_ATTRIBUTE endless{CKA_LABEL, &certificate, CK_UNAVAILABLE_INFORMATION};
    EXPECT_EQ(p11()->C_CreateObject(session, &endless, 1, nullptr), CKR_FUNCTION_FAILED);
    EXPECT_THAT(token.calls("C_CreateObject"), IsEmpty());
    const std::vector<LogRecord> records = trace.records("C_CreateObject");
    EXPECT_EQ(records.front().text, "-->\n   phObject          = NULL_PTR\n   ");
    EXPECT_EQ(records.back().text, "### C_CreateObject FAILED\n");
}

TEST_F(CreateObject, RunsNoRulesForAnObjectThatFoundNoHandle)
{
    start();
    session = openSession();
    // Uses up the handles, so that the certificate is created on the token but finds none for the
    // application.
    for (int i = 0; i < 255; ++i) {
        createObject(session, {kData});
    }
    const Identity alice("alice");
    token.addObject(alice.privateKey());

    Template entries(alice.certificate());
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    EXPECT_EQ(p11()->C_CreateObject(session, entries.data(), entries.size(), &object),
              CKR_HOST_MEMORY);
    // The one object is the certificate. A container would be a second, since the private key was
    // added without CKA_TOKEN.
    EXPECT_THAT(token.objects({kOnToken}), testing::SizeIs(1));
}

class OnSoftHsm : public ModuleTest, public testing::WithParamInterface<int> {};

TEST_P(OnSoftHsm, ContainerAndReferenceComeAndGoWithTheCertificate)
{
    const Identity alice("alice");
    const RsaComponents rsa = alice.key.rsa();
    addSoftHsm();
    load(GetParam());
    start();
    const CK_SESSION_HANDLE session = openSession(slotOf(kSoftHsmLabel));
    login(session);

    createObject(session,
                 alice.privateKey() + Attributes{kOnToken,
                                                 {CKA_PUBLIC_EXPONENT, rsa.publicExponent},
                                                 {CKA_PRIVATE_EXPONENT, rsa.privateExponent}});
    // X.509 certificate objects need a CKA_SUBJECT by the standard; 0x30, 0 is an empty DER
    // sequence.
    const CK_OBJECT_HANDLE certificate =
        createObject(session, alice.certificate() + Attributes{{CKA_SUBJECT, Bytes{0x30, 0}}});

    const auto valueUnder = [&](std::string_view label) {
        const CK_OBJECT_HANDLE object = findObject(session, {kOnToken, kCsp, {CKA_LABEL, label}});
        return readAttribute(session, object, CKA_VALUE).value;
    };
    EXPECT_EQ(valueUnder(alice.label()), alice.value());
    EXPECT_EQ(valueUnder(kReference), bytesOf(alice.label()));

    ASSERT_EQ(p11()->C_DestroyObject(session, certificate), CKR_OK);
    // The container and the reference are both data objects, so both must have gone.
    EXPECT_THAT(findObjects(session, {kData}), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Loaded, OnSoftHsm, testing::Values(RTLD_LOCAL, RTLD_GLOBAL),
                         [](const auto& scope) {
                             return scope.param == RTLD_LOCAL ? "Locally" : "Globally";
                         });

} // namespace
} // namespace torvik::test
