#include "CertificateUtil/LowLevelCryptoServices/RSAKey.h"

RSAKey::RSAKey() = default;
RSAKey::RSAKey(const RSAKey& other) = default;
RSAKey::~RSAKey() = default;

ByteBuffer RSAKey::GetModulus() const
{
    return modulus;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the signature is exported.
void RSAKey::SetModulus(ByteBuffer value)
{
    modulus = value;
}

RSAPublicKey::RSAPublicKey() = default;
RSAPublicKey::RSAPublicKey(const RSAPublicKey& other) = default;
RSAPublicKey::~RSAPublicKey() = default;

ByteBuffer RSAPublicKey::GetPublicExponent() const
{
    return publicExponent;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the signature is exported.
void RSAPublicKey::SetPublicExponent(ByteBuffer value)
{
    publicExponent = value;
}
