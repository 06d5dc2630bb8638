#pragma once

#include "CertificateUtil/HighLevelCryptoServices/ByteBuffer.h"
#include "Platform/Export.h"

#include <string>

/// Holds the name of a key's curve: its object identifier with blanks for dots, such as
/// "1 2 840 10045 3 1 7" for P-256.
class TORVIK_EXPORT ECKey {
public:
    ECKey();
    ECKey(const ECKey& other);
    ECKey& operator=(const ECKey& other) = default;
    virtual ~ECKey();

    std::string GetCurveName() const;
    void SetCurveName(const std::string& name);

private:
    std::string curveName;
};

/// Adds the public point's affine coordinates, big-endian. As with ByteBuffer, setting one to a
/// buffer without data changes nothing.
class TORVIK_EXPORT ECPublicKey : public ECKey {
public:
    ECPublicKey();
    ECPublicKey(const ECPublicKey& other);
    ECPublicKey& operator=(const ECPublicKey& other) = default;
    ~ECPublicKey() override;

    ByteBuffer GetQx() const;
    ByteBuffer GetQy() const;
    void SetQx(const ByteBuffer& value);
    void SetQy(const ByteBuffer& value);

private:
    ByteBuffer Qx;
    ByteBuffer Qy;
};
