#pragma once

#include "Platform/Export.h"

#include <torvik/cryptoki.h>

#include <cstdint>

namespace torvik {

/// The key specifications that a key container records.
constexpr CK_BYTE kKeySpecUnsupported = 0;
constexpr CK_BYTE kKeySpecRsa = 1;
constexpr CK_BYTE kKeySpecP256 = 6;
constexpr CK_BYTE kKeySpecP384 = 7;
constexpr CK_BYTE kKeySpecP521 = 8;

/// The length of the label that MakeCertGUID makes.
constexpr std::uint32_t kContainerLabelLength = 36;

} // namespace torvik

extern "C" {

/// Always 0, with a line in the trace.
TORVIK_EXPORT CK_ULONG GetCertificateUsage();

/// The key spec for the certificate's curve, kKeySpecUnsupported for a curve without one, and
/// kKeySpecRsa for all else, even for bytes that are no certificate.
TORVIK_EXPORT CK_BYTE MakeKeySpec(const CK_BYTE* der, CK_ULONG length);

/// A key container's label: the start of the data's SHA-1 (zeros for no data) in the form of a
/// GUID, without a terminator. Answers 1, or 0 when `out` is null or too small; either way `*size`
/// becomes kContainerLabelLength.
TORVIK_EXPORT CK_ULONG MakeCertGUID(const CK_BYTE* data, std::uint32_t length, CK_BYTE* out,
                                    std::uint32_t* size);

/// A certificate's label, such as "Alice's Example ID - 02021A2B", without a terminator; a null
/// `out` asks for its length alone. Answers 1, or 0 with nothing written when `*size` is too small
/// or readLabelFields refuses the bytes.
TORVIK_EXPORT CK_ULONG MakeCertificateLabelEx(const CK_BYTE* der, std::uint32_t length,
                                              CK_BYTE* out, std::uint32_t* size);

/// Writes two lower-case hexadecimal digits for each byte, and no terminator.
void ConvAsciiMin(const CK_BYTE* bytes, std::uint32_t count, CK_BYTE* out);
}
