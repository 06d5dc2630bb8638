#pragma once

#include "Multiplexer/KeyContainers/Token.h"

#include <string_view>

/// What the rules keep on a token. Other software reads these objects, byte for byte.
namespace torvik::containers {

/// The CKA_APPLICATION of containers and references, and that of the 4.x containers.
constexpr std::string_view kApplication = "CSP";
constexpr std::string_view kApplication4x = "NRVCSP";

/// The label of the reference, whose value is the label of the default container.
constexpr std::string_view kReferenceLabel = "Default Key Container";

/// How many references a search asks for. All but the first are only there to be destroyed.
constexpr std::size_t kMaxReferences = 128;

/// A container's value has one byte for the length of the CKA_ID.
constexpr std::size_t kMaxIdLength = 255;

constexpr CK_BYTE kIdTag = 0x01;
constexpr CK_BYTE kKeySpecTag = 0x02;

ByteView bytesOf(std::string_view text);

/// The bytes up to the first `end`, or all of them.
Bytes upTo(CK_BYTE end, ByteView value);

// The attributes that these objects have in common.
Attribute dataObject();
Attribute notPrivate();
Attribute onToken();
Attribute application(std::string_view name = kApplication);
Attribute referenceLabel();

/// The label of a new container for that certificate.
Bytes containerLabel(ByteView certificate);

/// 01, the length of the CKA_ID, the CKA_ID, 02, 01, the key specification.
Bytes containerValue(ByteView id, CK_BYTE keySpec);

/// The CKA_ID in a container's value, whatever its tag; none when the value is too short for it.
std::optional<ByteView> idInContainer(ByteView value);

/// The same for a 4.x container, whose value is the CKA_ID and two more bytes.
std::optional<ByteView> idIn4xContainer(ByteView value);

} // namespace torvik::containers
