#include "Multiplexer/KeyContainers/DerWalk.h"

#include <algorithm>
#include <array>

namespace {

using Bytes = std::span<const std::uint8_t>;
using AttributeType = std::array<std::uint8_t, 3>;

constexpr int kExtracted = 0;
constexpr int kRefused = 4;

constexpr std::uint8_t kMultiByteTag = 0x1F;
constexpr std::uint8_t kVersionTag = 0xA0;
constexpr std::uint8_t kLongForm = 0x80;
constexpr std::size_t kMaxLengthBytes = 2;
constexpr std::size_t kMaxHeaderSize = 2 + kMaxLengthBytes;

constexpr AttributeType kCommonName = {0x55, 0x04, 0x03};
constexpr AttributeType kOrganisation = {0x55, 0x04, 0x0A};

/// Takes a certificate apart. A step that fails gives no bytes and marks the whole walk as failed,
/// so that the steps need no checks between them.
class Walk {
public:
    struct Element {
        Bytes whole;
        Bytes content;
    };

    bool failed() const { return m_failed; }

    /// Takes the first element off `rest`. A failure takes everything, which ends any loop.
    Element take(Bytes& rest)
    {
        // ExtractContent knows no bounds, so it is shown a padded copy. A header that reaches into
        // the padding has a total above what is left.
        std::uint8_t header[kMaxHeaderSize] = {};
        std::copy_n(rest.begin(), std::min(rest.size(), kMaxHeaderSize), header);
        DerElement element{.start = header};
        if (ExtractContent(&element) != kExtracted || element.total > rest.size()) {
            m_failed = true;
            rest = {};
            return {};
        }
        const Bytes whole = rest.first(element.total);
        rest = rest.subspan(element.total);
        return {whole, whole.last(element.contentLength)};
    }

    /// The value of the name's last attribute of that type.
    std::optional<Bytes> lastAttribute(Bytes name, const AttributeType& wanted)
    {
        std::optional<Bytes> found;
        while (!name.empty()) {
            Bytes attributes = take(name).content;
            while (!attributes.empty()) {
                Bytes attribute = take(attributes).content;
                const Bytes type = take(attribute).content;
                const Bytes value = take(attribute).content;
                if (std::equal(type.begin(), type.end(), wanted.begin(), wanted.end())) {
                    found = value;
                }
            }
        }
        return found;
    }

private:
    bool m_failed = false;
};

} // namespace

int ExtractContent(DerElement* element)
{
    const std::uint8_t* next = element->start;
    if ((*next & kMultiByteTag) == kMultiByteTag) {
        return kRefused;
    }
    element->tag = *next++;

    std::size_t length = *next++;
    if (length >= kLongForm) {
        const std::size_t lengthBytes = length - kLongForm;
        if (lengthBytes == 0 || lengthBytes > kMaxLengthBytes) {
            return kRefused;
        }
        length = *next++;
        if (lengthBytes == 2) {
            length = length << 8 | *next++;
        }
    }
    const std::size_t total = static_cast<std::size_t>(next - element->start) + length;
    if (total > UINT16_MAX) {
        return kRefused;
    }
    element->total = static_cast<std::uint16_t>(total);
    element->contentLength = static_cast<std::uint16_t>(length);
    element->content = next;
    return kExtracted;
}

namespace torvik {

std::optional<LabelFields> readLabelFields(std::span<const std::uint8_t> certificate)
{
    Walk walk;
    Bytes body = walk.take(certificate).content;
    Bytes fields = walk.take(body).content;
    if (!fields.empty() && fields.front() == kVersionTag) {
        walk.take(fields);
    }
    const Bytes serial = walk.take(fields).whole;
    walk.take(fields); // the signature algorithm
    const Bytes issuerName = walk.take(fields).content;
    walk.take(fields); // the validity
    const Bytes subjectName = walk.take(fields).content;

    std::optional<Bytes> issuer = walk.lastAttribute(issuerName, kOrganisation);
    if (!issuer) {
        issuer = walk.lastAttribute(issuerName, kCommonName);
    }
    const std::optional<Bytes> subject = walk.lastAttribute(subjectName, kCommonName);
    if (walk.failed()) {
        return std::nullopt;
    }
    return LabelFields{serial, issuer.value_or(Bytes()), subject.value_or(Bytes())};
}

} // namespace torvik
