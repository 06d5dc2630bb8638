/*
 * Tests the certificate class, its parser and the extension class on certificates built from
 * recipes. parse and make turn DER into objects, while textOf and notAfter call getters with
 * prefilled outputs, so that a getter that wrote nothing can be told from one that wrote an empty
 * answer. Single certificates are examined first, including an empty one that holds no X509. The
 * CertificateChain fixture then supplies a root, a CA and a leaf for the tests that search a pool
 * for issuers.
 */
#include "CertificateUtil/HighLevelCryptoServices/X509CertificateParser.h"
#include "support/CertificateBuilder.h"

#include <gmock/gmock.h>

#include <array>

namespace torvik::test {
namespace {

using namespace std::string_literals;
using testing::ElementsAre;
using Pool = std::list<X509Certificate*>;
using Time = std::array<int, 6>;

// Takes ownership of what the parser returns, which is null for bytes that it refuses.
std::unique_ptr<X509Certificate> parse(const Bytes& der)
{
    ByteBuffer buffer;
    buffer.SetData(der.data(), der.size());
    return std::unique_ptr<X509Certificate>(X509CertificateParser().Parse(buffer));
}

// The recipe must give a certificate that parses, since the pointer is not checked. The parsed
// object dies with the return statement, so the result relies on a copy that outlives its source.
X509Certificate make(const CertificateRecipe& recipe)
{
    return *parse(makeCertificate(recipe));
}

Bytes bytesOf(const ByteBuffer& buffer)
{
    return {buffer.GetData(), buffer.GetData() + buffer.GetLength()};
}

// The getter must return 0 in either case, so only the text shows whether it wrote anything.
template <typename Object>
std::string textOf(const Object& object, unsigned long (Object::*getter)(std::string&) const)
{
    std::string text = "untouched";
    EXPECT_EQ((object.*getter)(text), 0U);
    return text;
}

Time notAfter(const X509Certificate& certificate)
{
    // No field of a real answer is -1, so a field that the getter skipped stands out; times that
    // cannot be read come back as zeros instead.
    Time t{-1, -1, -1, -1, -1, -1};
    certificate.GetNotAfter(&t[0], &t[1], &t[2], &t[3], &t[4], &t[5]);
    return t;
}

TEST(X509CertificateParser, TakesTheCertificateAtTheStart)
{
    Bytes der = makeCertificate({});
    EXPECT_FALSE(parse({}));
    EXPECT_FALSE(parse({der.begin(), der.end() - 1}));

    // Bytes behind the certificate are ignored, whereas one byte too few makes parsing fail.
    der.insert(der.end(), {0xFF, 0xFF});
    const auto certificate = parse(der);
    ASSERT_TRUE(certificate);
    EXPECT_TRUE(certificate->IsDEREncoded());
    // The encoded version counts from zero: 2 is version 3 and 0 is version 1.
    EXPECT_EQ(certificate->GetVersion(), 2);
    EXPECT_EQ(make({.version1 = true}).GetVersion(), 0);
}

TEST(X509Certificate, CopiesOutliveTheOriginal)
{
    auto original = parse(makeCertificate({.keyUsage = "digitalSignature"}));
    original->SetCertificateType(ECertificateTypes{7});
    X509Certificate copied(*original);
    X509Certificate duplicated(original->GetX509());
    X509Certificate assigned = make({});
    assigned = *original;
    // The target already holds a certificate here, so this also covers assigning over an existing
    // one.
    assigned = copied;
    // Destroying the original first means that a copy which merely pointed into it would now fail.
    original.reset();
    // Setting the certificate that the object already holds must not free it before it is taken
    // over.
    copied.SetX509(copied.GetX509());

    EXPECT_EQ(assigned.GetCertificateType(), 7);
    for (X509Certificate* copy : {&copied, &duplicated, &assigned}) {
        EXPECT_TRUE(copy->IsSelfSigned());
        EXPECT_EQ(copy->GetCertificateUsage(), 0x80U);
        // Setting null empties the object, and the usage read earlier must go with it rather than
        // linger at 0x80.
        copy->SetX509(nullptr);
        EXPECT_EQ(copy->GetCertificateUsage(), 0U);
    }
}

TEST(X509Certificate, AnEmptyOneHasEmptyAnswers)
{
    X509Certificate empty(nullptr);
    X509Certificate other = make({});
    RSAPublicKey rsa;
    ECPublicKey ec;
    EXPECT_EQ(empty.GetVersion(), 0);
    EXPECT_EQ(empty.GetPublicKeyType(), 0U);
    // Without a certificate the RSA overload answers 0 and the curve overload 1, so their results
    // cannot be read alike.
    EXPECT_EQ(empty.GetPublicKey(rsa), 0U);
    EXPECT_EQ(empty.GetPublicKey(ec), 1U);
    EXPECT_FALSE(empty.GetSerialNumber().GetData());
    EXPECT_FALSE(empty.GetIssuer().GetData());
    EXPECT_FALSE(empty.GetSubject().GetData());
    // These getters report 0 although they leave the text alone.
    for (auto getter : {&X509Certificate::GetIssuerCommonName, &X509Certificate::GetSubjectCountry,
                        &X509Certificate::GetValidityBegin, &X509Certificate::GetValidityEnd}) {
        EXPECT_EQ(textOf(empty, getter), "untouched");
    }
    EXPECT_EQ(notAfter(empty), Time{});
    EXPECT_FALSE(empty.IsValid());
    EXPECT_FALSE(empty.EndsAfter(other));
    EXPECT_FALSE(empty.IsExtentionExtendedKeyUsageExists(-1));
    EXPECT_FALSE(empty.IsSelfSigned());
    EXPECT_FALSE(empty.IsSignedBy(&other));
    EXPECT_FALSE(other.IsSignedBy(&empty));
    EXPECT_FALSE(other.IsSignedBy(nullptr));

    Pool pool{&other, &empty};
    Pool chain;
    // Starting from true proves that the call itself sets the flag to false.
    bool complete = true;
    empty.GetCertificateChain(chain, complete, pool);
    EXPECT_THAT(chain, ElementsAre(&empty));
    EXPECT_FALSE(complete);
}

TEST(X509Certificate, SerialNumberIsTheIntegersContent)
{
    EXPECT_THAT(bytesOf(make({.serial = "1A2B"}).GetSerialNumber()), ElementsAre(0x1A, 0x2B));
    // A positive INTEGER whose top bit is set needs a leading zero byte, so 0x80 takes two bytes.
    // The value -0x80 fits in the single byte 0x80 in two's complement.
    EXPECT_THAT(bytesOf(make({.serial = "80"}).GetSerialNumber()), ElementsAre(0x00, 0x80));
    EXPECT_THAT(bytesOf(make({.serial = "-80"}).GetSerialNumber()), ElementsAre(0x80));
    EXPECT_EQ(bytesOf(make({.serial = std::string(400, '1')}).GetSerialNumber()), Bytes(200, 0x11));
}

TEST(X509Certificate, NamesGiveTheFirstAttributeOfEachKind)
{
    // Gives each attribute twice, so that a getter returning the last value would answer "second".
    const auto nameOf = [](const std::string& party) {
        Name name;
        for (const char* field : {"CN", "C", "emailAddress", "L", "O", "OU", "ST"}) {
            name.push_back({field, party + field});
            name.push_back({field, "second"});
        }
        return name;
    };
    const X509Certificate full = make({.subject = nameOf("s."), .issuer = nameOf("i.")});
    const X509Certificate nameless = make({.subject = {}});
    for (const auto& [getter, expected] : {
             std::pair{&X509Certificate::GetIssuerCommonName, "i.CN"},
             {&X509Certificate::GetIssuerCountry, "i.C"},
             {&X509Certificate::GetIssuerEmailAddress, "i.emailAddress"},
             {&X509Certificate::GetIssuerLocality, "i.L"},
             {&X509Certificate::GetIssuerOrganisation, "i.O"},
             {&X509Certificate::GetIssuerOrganisationUnit, "i.OU"},
             {&X509Certificate::GetIssuerRegion, "i.ST"},
             {&X509Certificate::GetSubjectCommonName, "s.CN"},
             {&X509Certificate::GetSubjectCountry, "s.C"},
             {&X509Certificate::GetSubjectEmailAddress, "s.emailAddress"},
             {&X509Certificate::GetSubjectLocality, "s.L"},
             {&X509Certificate::GetSubjectOrganisation, "s.O"},
             {&X509Certificate::GetSubjectOrganisationUnit, "s.OU"},
         }) {
        EXPECT_EQ(textOf(full, getter), expected);
        EXPECT_EQ(textOf(nameless, getter), "");
    }

    // A BMPString has two bytes for each character, and the last one, 00 EB, becomes C3 AB in
    // UTF-8. The s suffix keeps the embedded zeros; a plain literal would end at its first byte.
    const X509Certificate wide = make({.subject = {{"CN", "\0Z\0o\0\xEB"s, V_ASN1_BMPSTRING}}});
    EXPECT_EQ(textOf(wide, &X509Certificate::GetSubjectCommonName), "Zo\xC3\xAB");
}

TEST(X509Certificate, UsageComesFromTheExtensions)
{
    // The usage is the first byte of the key usage bits: 0x80 for digitalSignature, 0x40 for
    // nonRepudiation and 0x20 for keyEncipherment add up to 0xE0. Of the six names that give 0x1F,
    // decipherOnly adds nothing, as its bit lies in the second byte. Some extended purposes add
    // bits of their own: clientAuth turns 0x40 into 0xC0, and serverAuth gives 0xA0.
    const struct {
        const char* keyUsage;
        const char* extended;
        unsigned long usage;
        unsigned long withExtended;
    } cases[] = {
        {"", "", 0, 0},
        {"digitalSignature,nonRepudiation", "", 0xC0, 0xC0},
        {"digitalSignature,nonRepudiation,keyEncipherment", "", 0xE0, 0xE0},
        {"dataEncipherment,keyAgreement,keyCertSign,cRLSign,encipherOnly,decipherOnly", "", 0x1F,
         0x1F},
        {"nonRepudiation", "clientAuth", 0x40, 0xC0},
        {"", "codeSigning", 0, 0x80},
        {"", "timeStamping", 0, 0x80},
        {"", "emailProtection", 0, 0x80},
        {"", "OCSPSigning", 0, 0x82},
        {"", "serverAuth", 0, 0xA0},
        {"", "msSmartcardLogin", 0, 0},
    };
    for (const auto& [keyUsage, extended, usage, withExtended] : cases) {
        SCOPED_TRACE(keyUsage + " / "s + extended);
        X509Certificate certificate = make({.keyUsage = keyUsage, .extendedKeyUsage = extended});
        // The switch has no effect by itself: the usage stays as it was until FillKeyUsage
        // computes it again with the extended purposes.
        certificate.SetCheckExtendedKeyUsage(true);
        EXPECT_EQ(certificate.GetCertificateUsage(), usage);
        // Both questions want exactly 0xC0, so adding keyEncipherment, 0xE0, makes them false.
        EXPECT_EQ(certificate.IsIdentity(), usage == 0xC0);
        EXPECT_EQ(certificate.IsSignOnly(), usage == 0xC0);
        EXPECT_EQ(certificate.IsExtentionExtendedKeyUsageExists(-1), *extended != '\0');
        certificate.FillKeyUsage();
        EXPECT_EQ(certificate.GetCertificateUsage(), withExtended);
    }
}

TEST(X509Certificate, AKeyOfAnotherKindLeavesTheHolderAlone)
{
    RSAPublicKey rsa;
    ECPublicKey ec;
    const TestKey key(KeyKind::Rsa);
    const X509Certificate rsaCertificate = make({.key = key});
    const X509Certificate ecCertificate = make({});
    // Fills both holders first, so that the mismatched calls below have something they could
    // damage.
    EXPECT_EQ(rsaCertificate.GetPublicKey(rsa), 0U);
    EXPECT_EQ(ecCertificate.GetPublicKey(ec), 0U);

    // The RSA overload answers 0 even though it read no key, so its result does not show whether
    // the holder was filled.
    EXPECT_EQ(ecCertificate.GetPublicKey(rsa), 0U);
    EXPECT_EQ(rsaCertificate.GetPublicKey(ec), 1U);
    EXPECT_EQ(bytesOf(rsa.GetModulus()), key.rsa().modulus);
    EXPECT_EQ(ec.GetCurveName(), "1 2 840 10045 3 1 7");
}

TEST(X509Certificate, TimesAreReadDigitByDigit)
{
    // Two-digit years up to 49 belong to 20xx and those from 50 to 19xx. Missing or incomplete
    // seconds count as 0, and what follows the digits, such as a zone, is not applied. The month
    // must lie in 1 to 12, while day, hour, minute and second are taken as they stand, even 99. A
    // bad month, a stray letter or an incomplete minute turns all six fields into zeros.
    for (const auto& [text, expected] : {
             std::pair{"491231235958Z", Time{2049, 12, 31, 23, 59, 58}},
             {"500102030405Z", {1950, 1, 2, 3, 4, 5}},
             {"3001020304+01", {2030, 1, 2, 3, 4, 0}},
             {"20500102030405+0100", {2050, 1, 2, 3, 4, 5}},
             {"205001020304", {2050, 1, 2, 3, 4, 0}},
             {"2050010203045Z", {2050, 1, 2, 3, 4, 0}},
             {"20500199999999Z", {2050, 1, 99, 99, 99, 99}},
             {"491331235959Z", {}},
             {"490031235959Z", {}},
             {"491231235x59Z", {}},
             {"20500102030", {}},
             {"", {}},
         }) {
        EXPECT_EQ(notAfter(make({.notAfter = text})), expected) << text;
    }

    const X509Certificate certificate = make({.notBefore = "010203040506Z"});
    Time t{};
    certificate.GetNotBefore(&t[0], &t[1], &t[2], &t[3], &t[4], &t[5]);
    EXPECT_THAT(t, ElementsAre(2001, 2, 3, 4, 5, 6));
    // The forms with three arguments give only the date, so one array can hold the default end,
    // 2999-12-31, followed by the beginning.
    certificate.GetNotAfter(&t[0], &t[1], &t[2]);
    certificate.GetNotBefore(&t[3], &t[4], &t[5]);
    EXPECT_THAT(t, ElementsAre(2999, 12, 31, 2001, 2, 3));
}

TEST(X509Certificate, TimesArePrintedOrCalledInvalid)
{
    const X509Certificate certificate = make({.notBefore = "010203040506Z", .notAfter = "never"});
    EXPECT_EQ(textOf(certificate, &X509Certificate::GetValidityBegin), "Feb  3 04:05:06 2001 GMT");
    EXPECT_EQ(textOf(certificate, &X509Certificate::GetValidityEnd), "[invalid date]");

    char out[] = "xxxxxxxxx";
    // The pointer leads into the certificate, which keeps ownership, so it must not be freed here.
    ASN1_TIME* begin = X509_getm_notBefore(certificate.GetX509());
    certificate.Asn1TimeToString(begin, out, 0);
    EXPECT_STREQ(out, "xxxxxxxxx");
    // The size counts the terminating zero: 7 leaves six characters, "Feb  3", while 0 above
    // writes nothing at all.
    certificate.Asn1TimeToString(begin, out, 7);
    EXPECT_STREQ(out, "Feb  3");
}

/// A certificate for `key` under the name `subject`, signed by `signer` under the name `issuer`.
X509Certificate certify(const char* subject, const TestKey& key, const char* issuer,
                        const TestKey& signer, const char* end = "29991231235959Z")
{
    return make({.key = key,
                 .subject = {{"CN", subject}},
                 .issuer = Name{{"CN", issuer}},
                 .signer = signer,
                 .notAfter = end});
}

// Members are initialised in the order of declaration, so the keys must stay ahead of the
// certificates that they sign. The chain starts with a null entry, which a search has to discard
// rather than append to.
struct CertificateChain : testing::Test {
    TestKey rootKey = KeyKind::Rsa;
    TestKey caKey = KeyKind::P384;
    X509Certificate root = certify("Root", rootKey, "Root", rootKey);
    X509Certificate ca = certify("CA", caKey, "Root", rootKey);
    X509Certificate leaf = certify("Leaf", KeyKind::P256, "CA", caKey);
    Pool chain{nullptr};
    bool complete = false;
};

TEST_F(CertificateChain, FollowsNameAndSignatureTogether)
{
    X509Certificate sameName = certify("CA", KeyKind::P384, "Root", rootKey);
    X509Certificate sameKey = certify("Other", caKey, "Root", rootKey);
    X509Certificate reissued = certify("CA", caKey, "Root", rootKey);
    // The first two candidates match the leaf's issuer by name only or by key only and must be
    // passed over. Both ca and reissued fit, and the one that comes first in the pool is taken.
    Pool pool{&sameName, &sameKey, &root, &ca, &reissued};
    EXPECT_EQ(leaf.GetCertificateChain(chain, complete, pool), 0U);
    EXPECT_THAT(chain, ElementsAre(&root, &ca, &leaf));
    EXPECT_TRUE(complete);

    // IsSignedBy looks at the signature alone, so the right key under another name passes, whereas
    // the chain search also wants the name to match.
    EXPECT_TRUE(leaf.IsSignedBy(&sameKey));
    EXPECT_FALSE(leaf.IsSignedBy(&sameName));
    // Being self-signed takes both halves: here the names agree but the root's key signed, and in
    // the next line the key fits but the names differ.
    EXPECT_FALSE(certify("Root", caKey, "Root", rootKey).IsSelfSigned());
    EXPECT_FALSE(certify("Other", caKey, "CA", caKey).IsSelfSigned());
}

TEST_F(CertificateChain, StopsAtACycle)
{
    // This root is issued by the CA, which is issued by the root, so following issuers would go
    // round for ever. The search ends before it would add the CA again, and without a self-signed
    // end the chain is incomplete.
    X509Certificate crossRoot = certify("Root", rootKey, "CA", caKey);
    Pool pool{&ca, &crossRoot};
    leaf.GetCertificateChain(chain, complete, pool);
    EXPECT_THAT(chain, ElementsAre(&crossRoot, &ca, &leaf));
    EXPECT_FALSE(complete);
}

TEST_F(CertificateChain, ValidityAddsTheFirstReasonToTheStatus)
{
    const auto statusOf = [](X509Certificate& certificate, Pool pool) {
        // The bit stands for a status that the caller already had; the reasons must be added to
        // it, and a valid certificate must leave it unchanged.
        unsigned long status = 0x100;
        const bool valid = certificate.IsValid(pool, status);
        EXPECT_EQ(valid, status == 0x100);
        return status;
    };
    X509Certificate expiredCa = certify("CA", caKey, "Root", rootKey, "010101000000Z");
    EXPECT_EQ(statusOf(leaf, {&ca, &root}), 0x100U);
    EXPECT_EQ(statusOf(leaf, {&expiredCa, &root}), 0x101U);
    // The chain is both incomplete and holds an expired CA, but only 2 is added, so completeness
    // is judged before the other members' periods.
    EXPECT_EQ(statusOf(leaf, {&expiredCa}), 0x102U);
    // The certificate's own period comes first of all: its issuer is missing too, yet only 4 is
    // added.
    EXPECT_EQ(statusOf(expiredCa, {}), 0x104U);
}

TEST(X509Extension, DescribesKnownAndUnknownExtensions)
{
    X509Extension extension;
    EXPECT_EQ(textOf(extension, &X509Extension::GetName), "untouched");

    const X509Certificate certificate =
        make({.keyUsage = "critical,digitalSignature", .extendedKeyUsage = "clientAuth"});
    extension.SetX509Extension(X509_get_ext(certificate.GetX509(), 0));
    EXPECT_TRUE(extension.IsCritical());
    EXPECT_EQ(textOf(extension, &X509Extension::GetName), "X509v3 Key Usage ( 2.5.29.15 )");
    EXPECT_EQ(textOf(extension, &X509Extension::GetShortName), "keyUsage");
    EXPECT_EQ(textOf(extension, &X509Extension::GetOid), "2.5.29.15");

    // The argument 1 makes OBJ_txt2obj accept only the dotted form, which also works for an
    // identifier that has no name.
    const OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> unknown(OBJ_txt2obj("1.2.3.4", 1));
    extension.SetX509Extension(X509_get_ext(certificate.GetX509(), 1));
    // The extension gets its own copy of the object, so the smart pointer still frees the one made
    // here.
    X509_EXTENSION_set_object(extension.GetX509Extension(), unknown.get());
    EXPECT_FALSE(extension.IsCritical());
    EXPECT_EQ(textOf(extension, &X509Extension::GetName), "undefined ( 1.2.3.4 )");
}

} // namespace
} // namespace torvik::test
