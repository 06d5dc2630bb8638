// A certificate's public key.

#include "CertificateUtil/HighLevelCryptoServices/X509Certificate.h"

#include "CertificateUtil/LowLevelCryptoServices/ObjectIdentifier.h"
#include "Platform/CryptoTools/ErrorQueueGuard.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>

using torvik::ErrorQueueGuard;

namespace {

using Number = torvik::OpenSslPtr<BIGNUM, BN_free>;

// Only the EC overload of GetPublicKey tells these apart; the RSA one answers 0 in both cases.
constexpr unsigned long kFilled = 0;
constexpr unsigned long kNotFilled = 1;

/// The number in `length` big-endian bytes; no data when that fails.
ByteBuffer bigEndian(const BIGNUM* number, int length)
{
    ByteBuffer bytes;
    bytes.SetLength(static_cast<unsigned long>(length));
    // Pads with leading zeros, so 5 in 4 bytes is 00 00 00 05. A number too big for `length` gives
    // -1, and the buffer is cleared.
    if (bytes.GetData() && BN_bn2binpad(number, bytes.GetData(), length) != length) {
        bytes.Clear();
    }
    return bytes;
}

// The defaults are the failure value: no curve and two buffers without data.
struct Point {
    int curve = NID_undef;
    ByteBuffer x;
    ByteBuffer y;
};

/// The coordinates have no data when they cannot be read.
Point publicPointOf(const X509* certificate)
{
    const ErrorQueueGuard guard;
    // Key, group and point are all borrowed from the certificate; only the two numbers are freed
    // here.
    const EC_KEY* key = EVP_PKEY_get0_EC_KEY(X509_get0_pubkey(certificate));
    const EC_GROUP* curve = key ? EC_KEY_get0_group(key) : nullptr;
    const EC_POINT* point = key ? EC_KEY_get0_public_key(key) : nullptr;
    const Number x(BN_new());
    const Number y(BN_new());
    if (!curve || !point || !x || !y ||
        EC_POINT_get_affine_coordinates(curve, point, x.get(), y.get(), nullptr) != 1) {
        return {};
    }
    // Rounds the field's bits up to whole bytes: 256 bits give 263 / 8 = 32, and 521 give 528 / 8
    // = 66. Both coordinates get this length, even when their leading bytes are zero.
    const int fieldSize = (EC_GROUP_get_degree(curve) + 7) / 8;
    return {EC_GROUP_get_curve_name(curve), bigEndian(x.get(), fieldSize),
            bigEndian(y.get(), fieldSize)};
}

// Gives the curve's object identifier with spaces for dots, so prime256v1 becomes "1 2 840 10045 3
// 1 7". A curve given by explicit parameters may have no NID, and its name is then empty.
std::string curveName(int nid)
{
    if (nid == NID_undef) {
        return {};
    }
    std::string name = torvik::dottedForm(OBJ_nid2obj(nid));
    std::replace(name.begin(), name.end(), '.', ' ');
    return name;
}

} // namespace

unsigned long X509Certificate::GetPublicKeyType() const
{
    const ErrorQueueGuard guard;
    const EVP_PKEY* key = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
    // A missing or undecodable key becomes EVP_PKEY_NONE and falls to the default. So does an
    // RSA-PSS key, which has an id of its own.
    switch (key ? EVP_PKEY_base_id(key) : EVP_PKEY_NONE) {
    case EVP_PKEY_RSA:
        return kRsaKey;
    case EVP_PKEY_DSA:
        return kDsaKey;
    case EVP_PKEY_EC:
        return kEcKey;
    default:
        return kOtherKey;
    }
}

unsigned long X509Certificate::GetPublicKey(RSAPublicKey& key) const
{
    // Also covers the case of no certificate, so x509 can be used below without another test.
    if (GetPublicKeyType() != kRsaKey) {
        return 0;
    }
    const ErrorQueueGuard guard;
    if (const RSA* rsa = EVP_PKEY_get0_RSA(X509_get0_pubkey(x509.get()))) {
        const BIGNUM* modulus = RSA_get0_n(rsa);
        const BIGNUM* exponent = RSA_get0_e(rsa);
        // BN_num_bytes is the shortest length, so neither number has leading zeros: exponent 65537
        // is stored as 01 00 01.
        key.SetModulus(bigEndian(modulus, BN_num_bytes(modulus)));
        key.SetPublicExponent(bigEndian(exponent, BN_num_bytes(exponent)));
    }
    return 0;
}

unsigned long X509Certificate::GetPublicKey(ECPublicKey& key) const
{
    if (GetPublicKeyType() != kEcKey) {
        return kNotFilled;
    }
    const Point point = publicPointOf(x509.get());
    // Nothing is written to `key` until both coordinates are known, so a failure leaves it as it
    // was.
    if (!point.x.GetData() || !point.y.GetData()) {
        return kNotFilled;
    }
    // The name may be empty for a curve without a NID; the answer is still kFilled.
    key.SetCurveName(curveName(point.curve));
    key.SetQx(point.x);
    key.SetQy(point.y);
    return kFilled;
}
