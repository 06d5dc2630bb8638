#pragma once

#include "Platform/Export.h"

#include <torvik/cryptoki.h>

/// Questions about a certificate given as DER bytes, which may be anything at all.
///
/// Results are 1 for yes or success and 0 for no or failure, unless said otherwise; bytes that are
/// no certificate give 0. Each output comes with a size, which must be given: the capacity on the
/// way in, the length on the way out. A null output asks for the length alone. A failed call writes
/// nothing, not even a size. All calls are reentrant and leave libcrypto's error queue as it was.
extern "C" {

/// One of X509Certificate's key types: 1 RSA, 2 DSA, 3 elliptic curve, 0 anything else.
TORVIK_EXPORT CK_ULONG GetCertPublicKeyType(const CK_BYTE* der, CK_ULONG length);

/// The RSA public key, big-endian without leading zeros. Another kind of key gives empty parts.
TORVIK_EXPORT CK_ULONG ParseCertificateKey(const CK_BYTE* der, CK_ULONG length, CK_BYTE* modulus,
                                           CK_ULONG* modulusSize, CK_BYTE* exponent,
                                           CK_ULONG* exponentSize);

/// The curve's name (see ECKey) with its terminator, and the coordinates padded to the field's
/// size. Another kind of key gives an empty name and empty coordinates.
TORVIK_EXPORT CK_ULONG ParseCertificateECKey(const CK_BYTE* der, CK_ULONG length, char* curve,
                                             CK_ULONG* curveSize, CK_BYTE* x, CK_ULONG* xSize,
                                             CK_BYTE* y, CK_ULONG* ySize);

/// A 20-byte CKA_ID: the SHA-1 of 04 || X || Y for a key on a curve, else of 00 || modulus. Asking
/// for the length succeeds whatever the bytes are.
TORVIK_EXPORT CK_ULONG MakeCertificateID(const CK_BYTE* der, CK_ULONG length, CK_BYTE* out,
                                         CK_ULONG* size);

/// A label such as "Alice's Example ID", with its terminator. The rest of `out` is zeroed.
TORVIK_EXPORT CK_ULONG MakeCertificateLabel(const CK_BYTE* der, CK_ULONG length, CK_BYTE* out,
                                            CK_ULONG* size);

/// The DER encodings of the issuer's and the subject's names.
TORVIK_EXPORT CK_ULONG ParseCertificateValue(const CK_BYTE* der, CK_ULONG length, CK_BYTE* unused,
                                             CK_ULONG* unusedSize, CK_BYTE* issuer,
                                             CK_ULONG* issuerSize, CK_BYTE* subject,
                                             CK_ULONG* subjectSize);

/// Whether the first certificate's validity ends strictly after the second's.
TORVIK_EXPORT CK_ULONG IsCert1LatestThanCert2(const CK_BYTE* der1, CK_ULONG length1,
                                              const CK_BYTE* der2, CK_ULONG length2);

/// Whether the current time lies within the validity period. Nothing else is checked.
TORVIK_EXPORT CK_ULONG IsValidCertificate(const CK_BYTE* der, CK_ULONG length);

/// Whether the certificate is not self-signed, names the CA as its issuer and bears its signature.
TORVIK_EXPORT CK_ULONG IsIssuedByCA(const CK_BYTE* der, CK_ULONG length, const CK_BYTE* caDer,
                                    CK_ULONG caLength);

/// Whether the extended key usage lists smart-card logon.
TORVIK_EXPORT CK_ULONG IsSCLogonCertificate(const CK_BYTE* der, CK_ULONG length);

/// Whether the key usage has digital signature without non-repudiation. Bytes that are no
/// certificate are reported on standard output.
TORVIK_EXPORT CK_ULONG IsZRAuthCertificate(const CK_BYTE* der, CK_ULONG length);

/// Whether the issuer's common name contains `needle`, ignoring the case of ASCII letters; never
/// for a null needle. Bytes that are no certificate are reported on standard output.
TORVIK_EXPORT CK_ULONG IsZRIssuedCertificate(const CK_BYTE* der, CK_ULONG length,
                                             const char* needle);
}
