#include "support/CertificateBuilder.h"

#include "Platform/CryptoTools/OpenSslPtr.h"

#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace torvik::test {
namespace {

using KeyContext = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

constexpr int kKeyBits = 1024;

void require(bool succeeded, const std::string& what)
{
    if (!succeeded) {
        throw std::runtime_error("libcrypto refused " + what);
    }
}

template <typename Encoder, typename Object>
Bytes encode(Encoder encoder, Object* object)
{
    const int length = encoder(object, nullptr);
    require(length > 0, "an encoding");
    Bytes bytes(static_cast<std::size_t>(length));
    unsigned char* next = bytes.data();
    encoder(object, &next);
    return bytes;
}

Bytes bigEndian(const BIGNUM* number)
{
    Bytes bytes(static_cast<std::size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

template <typename Configure>
EVP_PKEY* generate(int type, Configure configure)
{
    const KeyContext context(EVP_PKEY_CTX_new_id(type, nullptr));
    EVP_PKEY* key = nullptr;
    require(EVP_PKEY_keygen_init(context.get()) > 0 && configure(context.get()) > 0 &&
                EVP_PKEY_keygen(context.get(), &key) > 0,
            "a key");
    return key;
}

EVP_PKEY* generateOnCurve(int nid)
{
    return generate(EVP_PKEY_EC, [nid](EVP_PKEY_CTX* context) {
        return EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context, nid);
    });
}

EVP_PKEY* generateDsa()
{
    const OpenSslPtr<DSA, DSA_free> dsa(DSA_new());
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_new());
    require(
        DSA_generate_parameters_ex(dsa.get(), kKeyBits, nullptr, 0, nullptr, nullptr, nullptr) &&
            DSA_generate_key(dsa.get()) && EVP_PKEY_set1_DSA(key.get(), dsa.get()),
        "a DSA key");
    return key.release();
}

EVP_PKEY* generate(KeyKind kind)
{
    switch (kind) {
    case KeyKind::Rsa:
        return generate(EVP_PKEY_RSA, [](EVP_PKEY_CTX* context) {
            return EVP_PKEY_CTX_set_rsa_keygen_bits(context, kKeyBits);
        });
    case KeyKind::Dsa:
        return generateDsa();
    case KeyKind::P256:
        return generateOnCurve(NID_X9_62_prime256v1);
    case KeyKind::P384:
        return generateOnCurve(NID_secp384r1);
    case KeyKind::P521:
        return generateOnCurve(NID_secp521r1);
    case KeyKind::Secp256k1:
        return generateOnCurve(NID_secp256k1);
    case KeyKind::Sect283k1:
        return generateOnCurve(NID_sect283k1);
    case KeyKind::Ed25519:
        return generate(EVP_PKEY_ED25519, [](EVP_PKEY_CTX* /*context*/) { return 1; });
    }
    throw std::invalid_argument("no such kind of key");
}

void setName(X509_NAME* name, const Name& attributes)
{
    for (const auto& [field, value, stringType] : attributes) {
        require(X509_NAME_add_entry_by_txt(name, field.c_str(), stringType,
                                           reinterpret_cast<const unsigned char*>(value.data()),
                                           static_cast<int>(value.size()), -1, 0),
                field);
    }
}

void setSerial(ASN1_INTEGER* serial, const std::string& hexadecimal)
{
    BIGNUM* number = nullptr;
    require(BN_hex2bn(&number, hexadecimal.c_str()), hexadecimal);
    const OpenSslPtr<BIGNUM, BN_free> owner(number);
    require(BN_to_ASN1_INTEGER(number, serial), hexadecimal);
}

void setTime(ASN1_TIME* time, const std::string& text)
{
    time->type = text.size() == 13 ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME;
    require(ASN1_STRING_set(time, text.c_str(), -1), text);
}

void addExtension(X509* certificate, int nid, const std::string& value)
{
    if (!value.empty()) {
        const OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> extension(
            X509V3_EXT_conf_nid(nullptr, nullptr, nid, value.c_str()));
        require(extension && X509_add_ext(certificate, extension.get(), -1), value);
    }
}

} // namespace

TestKey::TestKey(KeyKind kind) : m_key(generate(kind), EVP_PKEY_free) {}

RsaComponents TestKey::rsa() const
{
    const RSA* key = EVP_PKEY_get0_RSA(get());
    require(key, "the RSA components of another kind of key");
    return {bigEndian(RSA_get0_n(key)),    bigEndian(RSA_get0_e(key)),
            bigEndian(RSA_get0_d(key)),    bigEndian(RSA_get0_p(key)),
            bigEndian(RSA_get0_q(key)),    bigEndian(RSA_get0_dmp1(key)),
            bigEndian(RSA_get0_dmq1(key)), bigEndian(RSA_get0_iqmp(key))};
}

EcComponents TestKey::ec() const
{
    const EC_KEY* key = EVP_PKEY_get0_EC_KEY(get());
    require(key, "the EC components of another kind of key");
    return {encode(i2d_ECPKParameters, EC_KEY_get0_group(key)), encode(i2o_ECPublicKey, key),
            bigEndian(EC_KEY_get0_private_key(key))};
}

Bytes makeCertificate(const CertificateRecipe& recipe)
{
    const OpenSslPtr<X509, X509_free> owner(X509_new());
    X509* certificate = owner.get();
    require(X509_set_version(certificate, recipe.version1 ? 0 : 2), "the version");
    setSerial(X509_get_serialNumber(certificate), recipe.serial);
    setName(X509_get_subject_name(certificate), recipe.subject);
    setName(X509_get_issuer_name(certificate), recipe.issuer.value_or(recipe.subject));
    setTime(X509_getm_notBefore(certificate), recipe.notBefore);
    setTime(X509_getm_notAfter(certificate), recipe.notAfter);
    require(X509_set_pubkey(certificate, recipe.key.get()), "the public key");
    addExtension(certificate, NID_key_usage, recipe.keyUsage);
    addExtension(certificate, NID_ext_key_usage, recipe.extendedKeyUsage);

    EVP_PKEY* signer = recipe.signer.value_or(recipe.key).get();
    const EVP_MD* digest = EVP_PKEY_id(signer) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    require(X509_sign(certificate, signer, digest) > 0, "the signature");
    return encode(i2d_X509, certificate);
}

} // namespace torvik::test
