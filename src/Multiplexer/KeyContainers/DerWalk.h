#pragma once

#include <cstdint>
#include <optional>
#include <span>

/// Where one DER element lies.
struct DerElement {
    std::uint16_t total = 0; ///< Header and content.
    const std::uint8_t* start = nullptr;
    std::uint16_t contentLength = 0;
    const std::uint8_t* content = nullptr;
    std::uint8_t tag = 0;
};

/// Fills the record from the header at its `start`, which the caller knows to be all there, and
/// answers 0. Answers 4 for a multi-byte tag, an indefinite length, a length of more than two bytes
/// or a total that does not fit the record.
extern "C" int ExtractContent(DerElement* element);

namespace torvik {

/// What a certificate's label is made of, as views of the certificate's own bytes.
struct LabelFields {
    std::span<const std::uint8_t> serial;  ///< The whole element, header included.
    std::span<const std::uint8_t> issuer;  ///< The last organisation, else the last common name.
    std::span<const std::uint8_t> subject; ///< The last common name.
};

/// Finds the fields without libcrypto, reading nothing outside `certificate`. Gives nothing when
/// an element on the way is missing, is refused by ExtractContent or outgrows what contains it.
std::optional<LabelFields> readLabelFields(std::span<const std::uint8_t> certificate);

} // namespace torvik
