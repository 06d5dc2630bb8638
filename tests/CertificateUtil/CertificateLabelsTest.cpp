/*
 * Tests the functions that derive a key spec, a GUID and a readable label from a DER certificate,
 * and the header parser ExtractContent. Well-formed input comes from makeCertificate; element,
 * attribute and withSubject build small or damaged certificates by hand. Output buffers are filled
 * with question marks beforehand, so a byte written too many, or a terminator, shows up in the
 * comparison. The functions report sizes in different ways, which the tests keep apart.
 */
#include "Multiplexer/KeyContainers/CertUtil_unix.h"
#include "Multiplexer/KeyContainers/DerWalk.h"
#include "Multiplexer/Trace/pk2logwrap.h"
#include "support/CertificateBuilder.h"
#include "support/Sandbox.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace torvik::test {
namespace {

using namespace std::string_literals;

constexpr const char* kRefused = "(refused)";

CK_BYTE* bytesOf(std::string& text)
{
    return reinterpret_cast<CK_BYTE*>(text.data());
}

// Asks for the size with a null output first, then has the label written into a string of exactly
// that size. A certificate refused in the first call never reaches the second.
std::string labelOf(const Bytes& der)
{
    const auto length = static_cast<std::uint32_t>(der.size());
    std::uint32_t size = 0;
    if (!MakeCertificateLabelEx(der.data(), length, nullptr, &size)) {
        return kRefused;
    }
    std::string label(size, '?');
    EXPECT_EQ(MakeCertificateLabelEx(der.data(), length, bytesOf(label), &size), 1U);
    return label;
}

/// An element of fewer than 128 bytes.
Bytes element(CK_BYTE tag, std::initializer_list<Bytes> parts = {})
{
    Bytes bytes{tag, 0};
    for (const Bytes& part : parts) {
        std::copy(part.begin(), part.end(), std::back_inserter(bytes));
    }
    // Filled in last, when the content is known; the 2 leaves out the tag and the length byte
    // itself.
    bytes[1] = static_cast<CK_BYTE>(bytes.size() - 2);
    return bytes;
}

/// As much of a certificate as the walk needs, so that the subject's last byte is the last of all.
Bytes withSubject(const Bytes& attributes)
{
    const Bytes empty = element(0x30);
    const Bytes subject = element(0x30, {element(0x31, {attributes})});
    // Serial number 7, then empty signature algorithm, issuer and validity, then the subject.
    // Nothing follows it, so reading past the subject also leaves the buffer.
    return element(0x30, {element(0x30, {{0x02, 1, 7}, empty, empty, empty, subject})});
}

Bytes attribute(const Bytes& type, const Bytes& value)
{
    return element(0x30, {element(0x06, {type}), value});
}

TEST(MakeKeySpec, TellsTheCurvesApart)
{
    for (const auto& [kind, keySpec] : {std::pair{KeyKind::Rsa, 1},
                                        {KeyKind::Ed25519, 1},
                                        {KeyKind::P256, 6},
                                        {KeyKind::P384, 7},
                                        {KeyKind::P521, 8},
                                        {KeyKind::Secp256k1, 0}}) {
        const Bytes der = makeCertificate({.key = kind});
        EXPECT_EQ(MakeKeySpec(der.data(), der.size()), keySpec);
        // Without its last byte a certificate gets 1 whatever its key, so 1 alone does not prove
        // an RSA key.
        EXPECT_EQ(MakeKeySpec(der.data(), der.size() - 1), 1);
    }
}

TEST(MakeKeySpec, TracesTheFixedUsage)
{
    const std::string log = Sandbox::folder() / "trace.log";
    // The logger takes its settings from these files, so they must be written before log_init.
    writeFile(Sandbox::configRoot() / "LOG/conf", "TorvikPkcs11Multiplexer: 1\n");
    writeFile(Sandbox::configRoot() / "LOG/TorvikPkcs11Multiplexer/conf",
              "Log.Level.DEBUG: 1\nOutput.Type.TextFile: 1\nOutput.Location: " + log + "\n");
    log_init();
    // Even without a certificate this call reaches GetCertificateUsage, whose trace line is looked
    // for below. The pattern leaves the source line number open, so that edits there do not break
    // the test.
    MakeKeySpec(nullptr, 0);
    log_deinit();
    EXPECT_THAT(readFile(log),
                testing::ContainsRegex("DEBUG .*CertUtil_unix.cpp@[0-9]+.GetCertificateUsage.*"
                                       "return: 0x00000000 --> Default returned value\n"));
    EXPECT_EQ(GetCertificateUsage(), 0U);
}

TEST(MakeCertGUID, GroupsTheStartOfTheDigest)
{
    const CK_BYTE abc[] = {'a', 'b', 'c'};
    const auto guid = [](const CK_BYTE* data, std::uint32_t length, std::uint32_t size) {
        std::string out(37, '?');
        const CK_ULONG made = MakeCertGUID(data, length, bytesOf(out), &size);
        // The result is 1 exactly when something was written, while the needed size is reported
        // either way.
        EXPECT_EQ(made, out[0] != '?');
        EXPECT_EQ(size, 36U);
        return out;
    };
    // The first 16 of the SHA-1 digest's 20 bytes, as 36 characters. That size is enough, since no
    // terminator is written.
    EXPECT_EQ(guid(abc, 3, 36), "a9993e36-4706-816a-ba3e-25717850c26c?");
    // Empty or null input is no failure: it yields the all-zero GUID.
    EXPECT_EQ(guid(abc, 0, 37), "00000000-0000-0000-0000-000000000000?");
    EXPECT_EQ(guid(nullptr, 3, 37), "00000000-0000-0000-0000-000000000000?");
    EXPECT_EQ(guid(abc, 3, 35), std::string(37, '?'));

    std::uint32_t size = 100;
    // A mere size query answers 0 here, unlike MakeCertificateLabelEx, where 0 means that the
    // certificate is refused.
    EXPECT_EQ(MakeCertGUID(abc, 3, nullptr, &size), 0U);
    EXPECT_EQ(size, 36U);
}

TEST(ConvAsciiMin, WritesNoTerminator)
{
    const CK_BYTE bytes[] = {0x0A, 0xF1};
    std::string out = "?????";
    ConvAsciiMin(bytes, 2, bytesOf(out));
    EXPECT_EQ(out, "0af1?");
}

TEST(ExtractContent, ReadsShortAndLongHeaders)
{
    // Only the headers exist in memory, so ExtractContent must not touch the content. 0x82
    // announces two length bytes: 01 0A is 256 + 10 = 266. The last case, 4 + 65531, makes 65535
    // in total, the largest that is accepted.
    for (const auto& [header, length] : {std::pair{Bytes{0x02, 0x7F}, 127U},
                                         {{0x04, 0x81, 0x80}, 128U},
                                         {{0x30, 0x82, 0x01, 0x0A}, 266U},
                                         {{0x30, 0x82, 0xFF, 0xFB}, 65531U}}) {
        DerElement found{.start = header.data()};
        ASSERT_EQ(ExtractContent(&found), 0);
        EXPECT_EQ(found.tag, header[0]);
        EXPECT_EQ(found.contentLength, length);
        EXPECT_EQ(found.content, header.data() + header.size());
        EXPECT_EQ(found.total, header.size() + length);
    }
    // Refused are tags that continue in further bytes (low five bits all set), the indefinite
    // length 0x80, more than two length bytes, and a total of 65536.
    for (const Bytes& header :
         {Bytes{0x1F, 0x01}, {0xBF, 0x01}, {0x30, 0x80}, {0x30, 0x83}, {0x30, 0x82, 0xFF, 0xFC}}) {
        DerElement found{.start = header.data()};
        EXPECT_EQ(ExtractContent(&found), 4);
    }
}

TEST(MakeCertificateLabelEx, NamesSubjectIssuerAndSerial)
{
    // The last of several equal attributes counts, so Example wins over Old.
    const Name example{{"O", "Old"}, {"O", "Example"}, {"CN", "CA"}};
    const std::string longSerial(600, '7');
    const struct {
        CertificateRecipe recipe;
        std::string label;
    } cases[] = {
        {{.issuer = example, .serial = "1A2B"}, "Alice's Example ID - 02021A2B"},
        {{.issuer = example, .serial = "AB", .version1 = true}, "Alice's Example ID - 020200AB"},
        {{.subject = {{"O", "Alice"}}, .issuer = example}, "Example ID - 020101"},
        {{.subject = {{"CN", "First"}, {"CN", "Last"}}}, "Last's Last ID - 020101"},
        {{.issuer = Name{{"O", ""}, {"CN", "CA"}}}, "Alice's  ID - 020101"},
        {{.subject = {{"CN", "\0A"s, V_ASN1_BMPSTRING}}}, "\0A's \0A ID - 020101"s},
        {{.subject = {}, .serial = longSerial}, " ID - 0282012C" + longSerial},
    };
    for (const auto& [recipe, label] : cases) {
        EXPECT_EQ(labelOf(makeCertificate(recipe)), label);
    }
}

TEST(MakeCertificateLabelEx, WritesOnlyALabelThatFits)
{
    const Bytes der = makeCertificate({.subject = {}});
    const auto length = static_cast<std::uint32_t>(der.size());
    std::string out(13, '?');
    // One less than the 12 characters needed. Unlike MakeCertGUID, a failed call leaves the size
    // as it was.
    std::uint32_t size = 11;
    EXPECT_EQ(MakeCertificateLabelEx(der.data(), length, bytesOf(out), &size), 0U);
    EXPECT_EQ(size, 11U);
    EXPECT_EQ(out, std::string(13, '?'));
    size = 13;
    EXPECT_EQ(MakeCertificateLabelEx(der.data(), length, bytesOf(out), &size), 1U);
    EXPECT_EQ(size, 12U);
    EXPECT_EQ(out, " ID - 020101?");
}

TEST(MakeCertificateLabelEx, MatchesOnlyTheExactIdentifier)
{
    Bytes attributes;
    // Only 55 04 03 is the common name. Its prefix, its extension and the empty identifier come
    // after it, because the last match wins and a loose comparison would then replace the A.
    for (const auto& [type, letter] : {std::pair{Bytes{0x55, 0x04, 0x0B}, CK_BYTE{'U'}},
                                       {{0x55, 0x04, 0x03}, 'A'},
                                       {{0x55, 0x04}, 'B'},
                                       {{0x55, 0x04, 0x03, 0x01}, 'C'},
                                       {{}, 'D'}}) {
        std::ranges::copy(attribute(type, {0x0C, 1, letter}), std::back_inserter(attributes));
    }
    EXPECT_EQ(labelOf(withSubject(attributes)), "A's  ID - 020107");
}

TEST(MakeCertificateLabelEx, RefusesWhatReachesPastTheEnd)
{
    // The enclosing lengths are all correct; only the value's own header is cut short or claims
    // more than is there.
    for (const Bytes& value : {Bytes(),
                               {0x0C},
                               {0x0C, 0x81},
                               {0x0C, 0x82, 0x00},
                               {0x0C, 2, 'A'},
                               {0x0C, 0x82, 0xFF, 0xFF},
                               {0x0C, 0x80}}) {
        EXPECT_EQ(labelOf(withSubject(attribute({0x55, 0x04, 0x03}, value))), kRefused)
            << testing::PrintToString(value);
    }
    const Bytes der = makeCertificate({});
    // Tries every proper prefix, from no bytes at all to one byte short of the whole.
    for (auto end = der.begin(); end != der.end(); ++end) {
        EXPECT_EQ(labelOf({der.begin(), end}), kRefused);
    }
}

} // namespace
} // namespace torvik::test
