#pragma once

#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvik::test {

using Bytes = std::vector<unsigned char>;

enum class KeyKind { Rsa, Dsa, P256, P384, P521, Secp256k1, Sect283k1, Ed25519 };

/// Big-endian, without leading zeros.
struct RsaComponents {
    Bytes modulus, publicExponent, privateExponent;
    Bytes prime1, prime2, exponent1, exponent2, coefficient;
};

struct EcComponents {
    Bytes parameters; ///< The curve's identifier in DER, as CKA_EC_PARAMS has it.
    Bytes point;      ///< 04 || X || Y, not wrapped in an OCTET STRING.
    Bytes privateValue;
};

/// A fresh key pair, which its copies share. RSA and DSA keys have 1024 bits, to be quick to make.
class TestKey {
public:
    /// Not explicit, so that a recipe can say `.key = KeyKind::Rsa`.
    TestKey(KeyKind kind);

    EVP_PKEY* get() const { return m_key.get(); }
    RsaComponents rsa() const;
    EcComponents ec() const;

private:
    std::shared_ptr<EVP_PKEY> m_key;
};

struct NameAttribute {
    std::string field; ///< A short name such as "CN", or a dotted identifier.
    std::string value; ///< The content bytes, taken as they are.
    int stringType = V_ASN1_UTF8STRING;
};

using Name = std::vector<NameAttribute>;

/// By default a self-signed version 3 certificate that is valid now and has no extensions.
struct CertificateRecipe {
    TestKey key = KeyKind::P256;
    Name subject = {{"CN", "Alice"}};
    std::optional<Name> issuer{};    ///< The subject, when not given.
    std::optional<TestKey> signer{}; ///< The certificate's own key, when not given.
    std::string serial = "01";       ///< Hexadecimal.
    /// Not checked. Thirteen characters make a UTCTime, any other number a GeneralizedTime.
    std::string notBefore = "000101000000Z";
    std::string notAfter = "29991231235959Z";
    /// In libcrypto's configuration syntax, such as "critical,digitalSignature,nonRepudiation" and
    /// "clientAuth,msSmartcardLogin". Empty for no such extension.
    std::string keyUsage{};
    std::string extendedKeyUsage{};
    bool version1 = false;
};

/// The certificate's DER encoding. Throws when libcrypto refuses the recipe.
Bytes makeCertificate(const CertificateRecipe& recipe);

} // namespace torvik::test
