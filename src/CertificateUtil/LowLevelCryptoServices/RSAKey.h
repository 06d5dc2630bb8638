#pragma once

#include "CertificateUtil/HighLevelCryptoServices/ByteBuffer.h"
#include "Platform/Export.h"

/// Holds an RSA key's modulus, big-endian. As with ByteBuffer, setting a part to a buffer without
/// data changes nothing.
class TORVIK_EXPORT RSAKey {
public:
    RSAKey();
    RSAKey(const RSAKey& other);
    RSAKey& operator=(const RSAKey& other) = default;
    virtual ~RSAKey();

    ByteBuffer GetModulus() const;
    void SetModulus(ByteBuffer value);

private:
    ByteBuffer modulus;
};

/// Adds the public exponent, big-endian.
class TORVIK_EXPORT RSAPublicKey : public RSAKey {
public:
    RSAPublicKey();
    RSAPublicKey(const RSAPublicKey& other);
    RSAPublicKey& operator=(const RSAPublicKey& other) = default;
    ~RSAPublicKey() override;

    ByteBuffer GetPublicExponent() const;
    void SetPublicExponent(ByteBuffer value);

private:
    ByteBuffer publicExponent;
};
