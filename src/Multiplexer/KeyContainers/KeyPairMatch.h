#pragma once

#include "Multiplexer/KeyContainers/Token.h"

/// Whether a key on the token carries a certificate's public key. The test runs on a session of its
/// own, and leaves by throwing the number CKR_HOST_MEMORY when memory runs out.
namespace torvik::containers {

/// Throws a Failure when the token could not be asked, which must never pass for "no key pair"
/// where that answer would destroy or overwrite something.
bool hasKeyPair(const Token& token, ByteView id, ByteView certificate);

/// The same test, but CK_FALSE after a failure too.
CK_BBOOL IsCertificateAssociatedToKey(const CK_FUNCTION_LIST* functionList, CK_SLOT_ID realSlot,
                                      const CK_BYTE* id, CK_ULONG idLen, const CK_BYTE* certificate,
                                      CK_ULONG certificateLen);

} // namespace torvik::containers
