#include "Multiplexer/KeyContainers/DefaultChoice.h"
#include "support/CertificateBuilder.h"

#include <gtest/gtest.h>

namespace torvik::test {
namespace {

using containers::DefaultPolicy;

enum Use { Plain, Logon, Authentication, Signature };

Bytes certificate(int lastYear, Use use = Plain, const char* issuer = "Other")
{
    return makeCertificate({
        .issuer = Name{{"CN", issuer}},
        .notAfter = std::to_string(lastYear) + "1231235959Z",
        .keyUsage = use == Authentication ? "digitalSignature"
                    : use == Signature    ? "digitalSignature,nonRepudiation"
                                          : "keyEncipherment",
        .extendedKeyUsage = use == Logon ? "msSmartcardLogin" : "",
    });
}

const containers::RulesLog kNoLog("", {});
constexpr DefaultPolicy kUsual{};
constexpr DefaultPolicy kZr{.zr = true};
constexpr DefaultPolicy kZrWithIssuer{.zr = true, .issuer = "home"};

TEST(DefaultChoice, TakesTheLatestOfTheMostPreferredKind)
{
    const struct {
        const char* what;
        DefaultPolicy policy;
        std::vector<Bytes> certificates;
        std::optional<std::size_t> chosen;
    } cases[] = {
        {"no certificate", kUsual, {}, std::nullopt},
        {"the first of the latest",
         kUsual,
         {certificate(2100), certificate(2200), certificate(2200)},
         1},
        {"logon, even expired",
         kUsual,
         {certificate(2300), certificate(2001, Logon), certificate(2002, Logon)},
         2},
        {"the issuer counts only under ZR",
         {.issuer = "home"},
         {certificate(2100, Plain, "Home CA"), certificate(2200)},
         1},
        {"authentication",
         kZr,
         {certificate(2300, Logon), certificate(2300, Signature),
          certificate(2100, Authentication)},
         2},
        {"authentication by the issuer",
         kZrWithIssuer,
         {certificate(2300, Authentication), certificate(2100, Authentication, "Home CA"),
          certificate(2400, Plain, "Home CA")},
         1},
        {"authentication before the issuer",
         kZrWithIssuer,
         {certificate(2300, Plain, "Home CA"), certificate(2100, Authentication)},
         1},
        {"the issuer alone",
         kZrWithIssuer,
         {certificate(2300), certificate(2100, Plain, "Home CA")},
         1},
        {"nothing preferred", kZrWithIssuer, {certificate(2100, Logon), certificate(2200)}, 1},
    };
    for (const auto& [what, policy, certificates, chosen] : cases) {
        const std::vector<containers::ByteView> views(certificates.begin(), certificates.end());
        EXPECT_EQ(chooseDefault(views, policy, kNoLog), chosen) << what;
    }
}

TEST(DefaultChoice, WeighsANewCertificateAgainstTheDefault)
{
    const struct {
        const char* what;
        DefaultPolicy policy;
        Bytes added, present;
        bool replaces;
    } cases[] = {
        {"later", kUsual, certificate(2201), certificate(2200), true},
        {"no later", kUsual, certificate(2200), certificate(2200), false},
        {"later, against logon", kUsual, certificate(2300), certificate(2200, Logon), false},
        {"later logon", kUsual, certificate(2300, Logon), certificate(2200, Logon), true},
        {"earlier logon", kUsual, certificate(2100, Logon), certificate(2200, Logon), false},
        {"valid logon", kUsual, certificate(2100, Logon), certificate(2200), true},
        {"expired logon", kUsual, certificate(2001, Logon), certificate(2200), false},
        {"logon under ZR", kZr, certificate(2100, Logon), certificate(2200), false},
        {"authentication", kZr, certificate(2100, Authentication), certificate(2200, Logon), true},
    };
    for (const auto& [what, policy, added, present, replaces] : cases) {
        EXPECT_EQ(replacesDefault(added, present, policy, kNoLog), replaces) << what;
    }
}

} // namespace
} // namespace torvik::test
