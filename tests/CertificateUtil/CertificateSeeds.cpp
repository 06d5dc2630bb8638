// Writes the certificates that the fuzzer starts from into the folder given.

#include "support/CertificateBuilder.h"
#include "support/Sandbox.h"

#include <cstdio>
#include <exception>

using namespace torvik::test;

namespace {

// Builds each recipe into DER in turn and hands the bytes to writeFile as a string.
void writeSeeds(const std::filesystem::path& folder)
{
    const Name authority{{"C", "NO"}, {"O", "Example"}, {"CN", "Example CA"}};
    // Each recipe names only the fields that differ from the builder's defaults, so a handful of
    // files spans six key kinds, version 1, absent subjects and a two-byte BMPString name. The
    // serial of 300 hex digits stands for 150 bytes.
    const CertificateRecipe recipes[] = {
        {.key = KeyKind::Rsa, .keyUsage = "critical,digitalSignature,nonRepudiation"},
        {.key = KeyKind::Dsa, .version1 = true},
        {.key = KeyKind::P256, .issuer = authority, .extendedKeyUsage = "msSmartcardLogin"},
        {.key = KeyKind::P521, .serial = std::string(300, 'F')},
        {.key = KeyKind::Sect283k1, .subject = {{"CN", "\x01\x41", V_ASN1_BMPSTRING}}},
        {.key = KeyKind::Ed25519, .subject = {}, .issuer = authority},
    };
    int number = 0;
    for (const CertificateRecipe& recipe : recipes) {
        const Bytes der = makeCertificate(recipe);
        // The number is raised before use, giving seed-1 to seed-6.
        writeFile(folder / ("seed-" + std::to_string(++number)),
                  std::string(der.begin(), der.end()));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: certificate_seeds FOLDER\n", stderr);
        return 2;
    }
    // A std::exception from building or writing becomes status 1, apart from the 2 of a wrong
    // call.
    try {
        writeSeeds(argv[1]);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "certificate_seeds: %s\n", error.what());
        return 1;
    }
}
