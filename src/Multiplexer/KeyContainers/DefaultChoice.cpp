#include "Multiplexer/KeyContainers/DefaultChoice.h"

#include "CertificateUtil/CertificateUtil.h"

namespace torvik::containers {
namespace {

using Certificates = std::span<const ByteView>;
using Choice = std::optional<std::size_t>;

bool isAny(ByteView /*der*/)
{
    return true;
}

bool isForLogon(ByteView der)
{
    return IsSCLogonCertificate(der.data(), der.size()) != 0;
}

bool isForAuthentication(ByteView der)
{
    return IsZRAuthCertificate(der.data(), der.size()) != 0;
}

bool endsLater(ByteView der, ByteView than)
{
    return IsCert1LatestThanCert2(der.data(), der.size(), than.data(), than.size()) != 0;
}

template <typename Test>
Choice latest(Certificates certificates, const Test& qualifies)
{
    Choice best;
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        if (qualifies(certificates[i]) &&
            (!best || endsLater(certificates[i], certificates[*best]))) {
            best = i;
        }
    }
    return best;
}

Choice chooseForAuthentication(Certificates certificates, const char* issuer, const RulesLog& log)
{
    const auto isIssued = [&](ByteView der) {
        return issuer != nullptr && IsZRIssuedCertificate(der.data(), der.size(), issuer) != 0;
    };
    const auto isBoth = [&](ByteView der) { return isForAuthentication(der) && isIssued(der); };

    log.note(
        "Search latest certificate with DigitalSignature key usage and issued by registered CA");
    if (issuer != nullptr) {
        log.note("Registered CA Common Name = \"%s\"", issuer);
    }
    if (const Choice choice = latest(certificates, isBoth)) {
        return choice;
    }
    if (const Choice choice = latest(certificates, isForAuthentication)) {
        return choice;
    }
    log.note(
        "No Default DigitalSignature Certificate -> Search for latest certificate issued by registered CA");
    if (issuer == nullptr) {
        log.note("No registered CA found on registry");
    }
    return latest(certificates, isIssued);
}

Choice chooseForLogon(Certificates certificates, const RulesLog& log)
{
    log.note("Search latest certificate with SC Logon OID");
    if (const Choice choice = latest(certificates, isForLogon)) {
        return choice;
    }
    // Every key specification that gets a container counts as one that signs and decrypts.
    log.note(
        "No Default SC Logon Certificate -> Search for latest User certificate (Sign+Decrypt)");
    return latest(certificates, isAny);
}

} // namespace

Choice chooseDefault(Certificates certificates, DefaultPolicy policy, const RulesLog& log)
{
    const Choice choice = policy.zr ? chooseForAuthentication(certificates, policy.issuer, log)
                                    : chooseForLogon(certificates, log);
    if (choice) {
        return choice;
    }
    log.note(
        "No Default SC Logon Certificate nor (Sign+Decrypt) User certificate found -> Search for latest User certificate");
    return latest(certificates, isAny);
}

bool replacesDefault(ByteView added, ByteView present, DefaultPolicy policy, const RulesLog& log)
{
    const auto isPreferred = policy.zr ? isForAuthentication : isForLogon;
    if (isPreferred(present)) {
        log.note("current default certificate is a smart card logon type certificate");
        return isPreferred(added) && endsLater(added, present);
    }
    return (isPreferred(added) && IsValidCertificate(added.data(), added.size()) != 0) ||
           endsLater(added, present);
}

} // namespace torvik::containers
