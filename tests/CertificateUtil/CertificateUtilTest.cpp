/*
 * Exercises the flat certificate queries, which take DER bytes with their length and answer 0 for
 * failure or for no. A test builds a certificate from a recipe, calls through ask, and collects
 * results in Out objects, whose size first tells the query how much room there is and then holds
 * the length written. Expected values come from the key that went into the certificate or are
 * spelled out by hand. The last test passes damaged bytes to askEveryQuery, which manages its own
 * buffers.
 */
#include "CertificateUtil/CertificateUtil.h"
#include "EveryQuery.h"
#include "support/CertificateBuilder.h"

#include <gmock/gmock.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace torvik::test {
namespace {

using testing::Each;
using testing::ElementsAre;

constexpr CK_BYTE kUnwritten = 0xEE;

/// A caller's buffer and its size.
struct Out {
    // The size starts as the capacity because the queries read it before they write it. Fresh
    // objects are needed where a test reads a size as the room, since a successful call shrinks it
    // to the result's length.
    explicit Out(CK_ULONG capacity = 200) : room(capacity, kUnwritten), size(capacity) {}
    CK_BYTE* data() { return room.data(); }
    char* text() { return reinterpret_cast<char*>(room.data()); }
    // Gives only the part that the query reported, so the size must not exceed the room, or this
    // reads past its end.
    Bytes bytes() const { return {room.data(), room.data() + size}; }
    // Both conditions count: a query may change the size without writing a byte, or write bytes
    // and leave the size alone.
    bool untouched() const { return size == room.size() && room == Bytes(size, kUnwritten); }

    Bytes room;
    CK_ULONG size;
};

// The trailing arguments are deduced, so a null pointer has to be passed as nullptr; a plain 0
// would be deduced as an integer and not convert to a pointer.
template <typename Query, typename... Arguments>
CK_ULONG ask(Query query, const Bytes& der, Arguments... arguments)
{
    return query(der.data(), der.size(), arguments...);
}

CK_ULONG readRsaKey(const Bytes& der, Out& modulus, Out& exponent)
{
    return ask(ParseCertificateKey, der, modulus.data(), &modulus.size, exponent.data(),
               &exponent.size);
}

CK_ULONG readEcKey(const Bytes& der, Out& curve, Out& x, Out& y)
{
    return ask(ParseCertificateECKey, der, curve.text(), &curve.size, x.data(), &x.size, y.data(),
               &y.size);
}

// EXPECT_EQ is needed here, because ASSERT_EQ returns without a value and compiles only in
// functions returning void.
Bytes idOf(const Bytes& der)
{
    Out id;
    EXPECT_EQ(ask(MakeCertificateID, der, id.data(), &id.size), 1U);
    return id.bytes();
}

Bytes sha1(const Bytes& bytes)
{
    Bytes digest(SHA_DIGEST_LENGTH);
    SHA1(bytes.data(), bytes.size(), digest.data());
    return digest;
}

// The first argument is taken by value, so the caller's bytes stay as they are while the copy
// grows.
Bytes joined(Bytes first, const Bytes& second)
{
    std::copy(second.begin(), second.end(), std::back_inserter(first));
    return first;
}

TEST(CertificateQueries, ReadAnRsaKey)
{
    const TestKey key(KeyKind::Rsa);
    const Bytes der = makeCertificate({.key = key});
    EXPECT_EQ(ask(GetCertPublicKeyType, der), 1U);
    // The ID hashes the modulus with a zero byte in front, as a DER INTEGER holds a positive
    // number whose top bit is set. ParseCertificateKey gives the same modulus without that byte.
    EXPECT_EQ(idOf(der), sha1(joined({0x00}, key.rsa().modulus)));

    Out modulus, exponent;
    ASSERT_EQ(readRsaKey(der, modulus, exponent), 1U);
    EXPECT_EQ(modulus.bytes(), key.rsa().modulus);
    // 65537 is 0x010001, hence the bytes 1, 0, 1.
    EXPECT_THAT(exponent.bytes(), ElementsAre(1, 0, 1));

    // Asking for a curve when the key is RSA succeeds with empty parts: the curve is just its
    // terminating zero, one byte long, and both coordinates have length 0.
    Out curve, x, y;
    ASSERT_EQ(readEcKey(der, curve, x, y), 1U);
    EXPECT_THAT(curve.bytes(), ElementsAre(0));
    EXPECT_EQ(x.size + y.size, 0U);
}

TEST(CertificateQueries, ReadKeysOnCurves)
{
    for (const auto& [kind, name] : {std::pair{KeyKind::P256, "1 2 840 10045 3 1 7"},
                                     {KeyKind::P384, "1 3 132 0 34"},
                                     {KeyKind::P521, "1 3 132 0 35"},
                                     {KeyKind::Sect283k1, "1 3 132 0 16"}}) {
        SCOPED_TRACE(name);
        TestKey key(kind);
        // Every other P-521 coordinate starts with a zero byte, which must not get lost.
        while (kind == KeyKind::P521 && (key.ec().point[1] != 0 || key.ec().point[67] != 0)) {
            // Assigning the kind generates a new key. A P-521 point is 0x04, then 66 bytes of x
            // from index 1 and 66 of y from index 67. As 521 is 65 * 8 + 1, a coordinate's first
            // byte holds a single bit, so about one key in four has zeros in both places and ends
            // the loop.
            key = kind;
        }
        const Bytes der = makeCertificate({.key = key});
        EXPECT_EQ(ask(GetCertPublicKeyType, der), 3U);
        EXPECT_EQ(idOf(der), sha1(key.ec().point));

        Out curve, x, y;
        ASSERT_EQ(readEcKey(der, curve, x, y), 1U);
        // The reported size includes the terminating zero, so the 19 characters of the P-256 name
        // make 20 bytes.
        EXPECT_EQ(curve.bytes(), Bytes(name, name + std::strlen(name) + 1));
        EXPECT_EQ(x.size, y.size);
        EXPECT_EQ(joined(joined({0x04}, x.bytes()), y.bytes()), key.ec().point);
    }
}

TEST(CertificateQueries, OtherKeysHaveEmptyParts)
{
    // Type 0 for Ed25519 is also what unreadable bytes get, so that answer alone does not tell the
    // two apart. ParseCertificateKey does: it answers 1 with empty parts here.
    for (const auto& [kind, type] : {std::pair{KeyKind::Dsa, 2U}, {KeyKind::Ed25519, 0U}}) {
        const Bytes der = makeCertificate({.key = kind});
        EXPECT_EQ(ask(GetCertPublicKeyType, der), type);
        Out modulus, exponent;
        EXPECT_EQ(readRsaKey(der, modulus, exponent), 1U);
        EXPECT_EQ(modulus.size + exponent.size, 0U);
    }
}

TEST(CertificateQueries, OneShortOutputLeavesAllUntouched)
{
    const Bytes der = makeCertificate({});
    // These are the exact sizes for the default P-256 key: 19 characters and a zero for the curve,
    // then 32 bytes for each coordinate.
    const CK_ULONG needed[] = {20, 32, 32};
    for (std::size_t tooShort = 0; tooShort < 3; ++tooShort) {
        Out outs[3];
        // One output lacks a single byte while the others have plenty. With the last one short, a
        // query that wrote the curve and x before checking y would be caught.
        outs[tooShort] = Out(needed[tooShort] - 1);
        EXPECT_EQ(readEcKey(der, outs[0], outs[1], outs[2]), 0U);
        EXPECT_THAT(outs, Each(testing::Property(&Out::untouched, true)));
    }

    Out id(19);
    // The text has 16 characters and sizeof counts 17, so this room holds the text but not its
    // terminating zero.
    Out label(sizeof "Alice's Alice ID" - 1);
    EXPECT_EQ(ask(MakeCertificateID, der, id.data(), &id.size), 0U);
    EXPECT_EQ(ask(MakeCertificateLabel, der, label.data(), &label.size), 0U);
    EXPECT_TRUE(id.untouched());
    EXPECT_TRUE(label.untouched());
}

TEST(CertificateQueries, LabelNamesSubjectAndIssuer)
{
    // The label joins the subject's common name and the issuer's organisation. Without a subject
    // common name the possessive part is dropped, as in "Example ID"; an issuer with only a unit
    // leaves its place blank, hence the two spaces after "Bob's".
    const struct {
        Name subject;
        Name issuer;
        std::string label;
    } cases[] = {
        {{{"CN", "Alice"}}, {{"CN", "CA"}, {"O", "Example"}}, "Alice's Example ID"},
        {{{"CN", "Alice"}}, {{"CN", "CA"}, {"O", ""}}, "Alice's CA ID"},
        {{{"O", "Alice"}}, {{"O", "Example"}}, "Example ID"},
        {{{"CN", "Bob"}}, {{"OU", "Example"}}, "Bob's  ID"},
    };
    for (const auto& [subject, issuer, label] : cases) {
        const Bytes der = makeCertificate({.subject = subject, .issuer = issuer});
        Out out;
        ASSERT_EQ(ask(MakeCertificateLabel, der, out.data(), &out.size), 1U);
        EXPECT_EQ(out.size, label.size() + 1);
        // The whole buffer is compared, because the query also zeroes the room behind the text.
        // "Alice's Example ID" has 18 characters, so the size is 19, yet 182 zeros follow in the
        // 200 bytes.
        EXPECT_EQ(std::string(out.text(), out.room.size()),
                  label + std::string(out.room.size() - label.size(), '\0'));
    }
}

TEST(CertificateQueries, ValueGivesBothNamesInDer)
{
    // The lengths nest: 5 bytes of attribute type and 3 of value make 8, and each wrapper adds 2,
    // giving 10 and 12.
    const auto encoded = [](CK_BYTE letter) {
        return Bytes{0x30, 12, 0x31, 10, 0x30, 8, 0x06, 3, 0x55, 0x04, 0x03, 0x0C, 1, letter};
    };
    const Bytes der = makeCertificate({.subject = {{"CN", "S"}}, .issuer = Name{{"CN", "I"}}});
    Out issuer, subject;
    // The first output pair is null, and the call still succeeds for the others, with the issuer
    // ahead of the subject.
    ASSERT_EQ(ask(ParseCertificateValue, der, nullptr, nullptr, issuer.data(), &issuer.size,
                  subject.data(), &subject.size),
              1U);
    EXPECT_EQ(issuer.bytes(), encoded('I'));
    EXPECT_EQ(subject.bytes(), encoded('S'));
}

TEST(CertificateQueries, LaterMeansAStrictlyLaterEnd)
{
    std::vector<Bytes> ascending;
    // Each step after the malformed time raises one field while a lower one falls, such as 31
    // January 23:59:59 to 1 February or 23:59:59 to 00:59:59 the next day. Comparing fields in the
    // wrong order therefore fails. The two-digit year 99 means 1999, so comparing the raw text
    // fails too.
    for (const char* end : {"malformed", "991231235959Z", "300131235959Z", "300201235959Z",
                            "300202005959Z", "300202010059Z", "300202010100Z", "20300202010101Z"}) {
        ascending.push_back(makeCertificate({.notAfter = end}));
    }
    for (const Bytes& first : ascending) {
        for (const Bytes& second : ascending) {
            // Both references point into the same vector, which no longer grows, so a higher
            // address means a later end. Comparing a certificate with itself expects 0.
            EXPECT_EQ(ask(IsCert1LatestThanCert2, first, second.data(), second.size()),
                      &first > &second);
        }
    }
}

TEST(CertificateQueries, ValidMeansWithinThePeriod)
{
    EXPECT_EQ(ask(IsValidCertificate, makeCertificate({})), 1U);
    EXPECT_EQ(ask(IsValidCertificate, makeCertificate({.notAfter = "010101000000Z"})), 0U);
    EXPECT_EQ(ask(IsValidCertificate, makeCertificate({.notBefore = "29000101000000Z"})), 0U);
    EXPECT_EQ(ask(IsValidCertificate, makeCertificate({.notBefore = "malformed"})), 0U);
    EXPECT_EQ(ask(IsValidCertificate, makeCertificate({.notAfter = "malformed"})), 0U);
}

TEST(CertificateQueries, KnowTheIssuer)
{
    const CertificateRecipe authority{.subject = {{"CN", "Example Ca 2"}, {"O", "Other"}}};
    const Bytes ca = makeCertificate(authority);
    // It carries the CA's name but a key of its own, so only checking the signature can tell it
    // from the real issuer.
    const Bytes impostor = makeCertificate({.subject = authority.subject});
    const Bytes leaf = makeCertificate({.issuer = authority.subject, .signer = authority.key});
    EXPECT_EQ(ask(IsIssuedByCA, leaf, ca.data(), ca.size()), 1U);
    EXPECT_EQ(ask(IsIssuedByCA, leaf, impostor.data(), impostor.size()), 0U);
    EXPECT_EQ(ask(IsIssuedByCA, leaf, ca.data(), ca.size() - 1), 0U);
    EXPECT_EQ(ask(IsIssuedByCA, ca, ca.data(), ca.size()), 0U);

    // The text is sought anywhere in the issuer's common name, ignoring case: "LE cA" lies within
    // "Example Ca 2". The issuer's organisation and the leaf's own subject do not count.
    EXPECT_EQ(ask(IsZRIssuedCertificate, leaf, "LE cA"), 1U);
    EXPECT_EQ(ask(IsZRIssuedCertificate, leaf, "Other"), 0U);
    EXPECT_EQ(ask(IsZRIssuedCertificate, leaf, "Alice"), 0U);
    EXPECT_EQ(ask(IsZRIssuedCertificate, leaf, nullptr), 0U);
    EXPECT_EQ(ask(IsZRIssuedCertificate, makeCertificate({.subject = {}}), ""), 1U);
}

TEST(CertificateQueries, KnowTheProfiles)
{
    // The logon purpose is found behind another one as well. The DER:FF entry gives the extension
    // content that does not decode, which counts as no logon purpose.
    for (const auto& [purposes, isLogon] : {std::pair{"clientAuth,1.3.6.1.4.1.311.20.2.2", 1U},
                                            {"clientAuth", 0U},
                                            {"DER:FF", 0U},
                                            {"", 0U}}) {
        EXPECT_EQ(ask(IsSCLogonCertificate, makeCertificate({.extendedKeyUsage = purposes})),
                  isLogon)
            << purposes;
    }
    for (const auto& [usage, isAuth] : {std::pair{"digitalSignature,keyEncipherment", 1U},
                                        {"digitalSignature,nonRepudiation", 0U},
                                        {"keyEncipherment", 0U},
                                        {"", 0U}}) {
        EXPECT_EQ(ask(IsZRAuthCertificate, makeCertificate({.keyUsage = usage})), isAuth) << usage;
    }
}

TEST(CertificateQueries, FailForBytesThatAreNoCertificate)
{
    const Bytes good = makeCertificate({});
    for (const Bytes& junk : {Bytes(), Bytes(good.begin(), good.end() - 1)}) {
        Out out;
        testing::internal::CaptureStdout();
        // A braced list is evaluated from left to right, so the calls run in this order. They can
        // share one Out because a failing query must leave it alone.
        const CK_ULONG answers[] = {
            ask(GetCertPublicKeyType, junk),
            readRsaKey(junk, out, out),
            readEcKey(junk, out, out, out),
            ask(MakeCertificateID, junk, out.data(), &out.size),
            ask(MakeCertificateLabel, junk, out.data(), &out.size),
            ask(IsCert1LatestThanCert2, good, junk.data(), junk.size()),
            ask(IsValidCertificate, junk),
            ask(IsZRAuthCertificate, junk),
            ask(IsZRIssuedCertificate, junk, ""),
        };
        // Only two of these nine calls print the message, and it has no line break.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "X509CertificateParser::Parse(cert) failed"
                  "X509CertificateParser::Parse(cert) failed");
        EXPECT_THAT(answers, Each(0U));
        EXPECT_TRUE(out.untouched());

        // With a null buffer the query just announces the 20 bytes of a SHA-1 digest and succeeds
        // even for junk. This must follow the check above, since it changes the size.
        EXPECT_EQ(ask(MakeCertificateID, junk, nullptr, &out.size), 1U);
        EXPECT_EQ(out.size, 20U);
    }
}

// Damage in turn to the structure, the key, the times, the extensions and the signature makes
// libcrypto fail in each of the places where it is called.
TEST(CertificateQueries, LeaveTheHostsErrorQueueAsItWas)
{
    const Bytes good =
        makeCertificate({.keyUsage = "digitalSignature", .extendedKeyUsage = "clientAuth"});
    testing::internal::CaptureStdout();
    for (std::size_t position = 0; position < good.size(); ++position) {
        Bytes damaged = good;
        // Flipping one bit always changes the byte; a leading 0x30 becomes 0x20.
        damaged[position] ^= 0x10;
        // Stands for an error that the host had pending before it called.
        ERR_put_error(ERR_LIB_USER, 0, 42, __FILE__, __LINE__);
        askEveryQuery(damaged.data(), damaged.size());
        // ERR_get_error removes the oldest entry. Getting 42 shows that the host's entry survived,
        // and the 0 after it that no entry was added.
        EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), 42) << position;
        EXPECT_EQ(ERR_get_error(), 0U) << position;
        // Keeps leftovers of a failed position from spoiling the next one.
        ERR_clear_error();
    }
    testing::internal::GetCapturedStdout();
}

} // namespace
} // namespace torvik::test
