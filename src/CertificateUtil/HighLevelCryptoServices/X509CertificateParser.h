#pragma once

#include "CertificateUtil/HighLevelCryptoServices/ByteBuffer.h"
#include "CertificateUtil/HighLevelCryptoServices/X509Certificate.h"
#include "Platform/Export.h"

/// Turns DER bytes into certificates.
class TORVIK_EXPORT X509CertificateParser {
public:
    /// The first parser of the process loads libcrypto's cipher and digest tables.
    X509CertificateParser();
    virtual ~X509CertificateParser();

    /// The certificate that `der` starts with, for the caller to delete; null when there is none.
    X509Certificate* Parse(ByteBuffer& der) const;
};
