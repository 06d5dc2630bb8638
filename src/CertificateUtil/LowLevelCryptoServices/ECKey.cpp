/*
 * Holds an EC public key as a curve name and two coordinates. They are stored as given, with no
 * check that they fit each other, so whoever fills the key must set all three consistently.
 */
#include "CertificateUtil/LowLevelCryptoServices/ECKey.h"

ECKey::ECKey() = default;
ECKey::ECKey(const ECKey& other) = default;
ECKey::~ECKey() = default;

std::string ECKey::GetCurveName() const
{
    return curveName;
}

void ECKey::SetCurveName(const std::string& name)
{
    curveName = name;
}

ECPublicKey::ECPublicKey() = default;
ECPublicKey::ECPublicKey(const ECPublicKey& other) = default;
ECPublicKey::~ECPublicKey() = default;

ByteBuffer ECPublicKey::GetQx() const
{
    return Qx;
}

ByteBuffer ECPublicKey::GetQy() const
{
    return Qy;
}

void ECPublicKey::SetQx(const ByteBuffer& value)
{
    Qx = value;
}

void ECPublicKey::SetQy(const ByteBuffer& value)
{
    Qy = value;
}
