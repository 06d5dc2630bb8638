#include "Multiplexer/KeyContainers/ContainerFormat.h"

#include "Multiplexer/KeyContainers/CertUtil_unix.h"

#include <algorithm>

namespace torvik::containers {

ByteView bytesOf(std::string_view text)
{
    return {reinterpret_cast<const CK_BYTE*>(text.data()), text.size()};
}

Bytes upTo(CK_BYTE end, ByteView value)
{
    return {value.begin(), std::ranges::find(value, end)};
}

Attribute dataObject()
{
    return number(CKA_CLASS, CKO_DATA);
}

Attribute notPrivate()
{
    return flag(CKA_PRIVATE, false);
}

Attribute onToken()
{
    return flag(CKA_TOKEN, true);
}

Attribute application(std::string_view name)
{
    return bytes(CKA_APPLICATION, bytesOf(name));
}

Attribute referenceLabel()
{
    return bytes(CKA_LABEL, bytesOf(kReferenceLabel));
}

Bytes containerLabel(ByteView certificate)
{
    std::uint32_t size = kContainerLabelLength;
    Bytes label(size);
    MakeCertGUID(certificate.data(), static_cast<std::uint32_t>(certificate.size()), label.data(),
                 &size);
    return label;
}

Bytes containerValue(ByteView id, CK_BYTE keySpec)
{
    Bytes value{kIdTag, static_cast<CK_BYTE>(id.size())};
    std::ranges::copy(id, std::back_inserter(value));
    value.insert(value.end(), {kKeySpecTag, sizeof keySpec, keySpec});
    return value;
}

std::optional<ByteView> idInContainer(ByteView value)
{
    constexpr std::size_t kHeader = 2;
    if (value.size() < kHeader || value.size() - kHeader < value[1]) {
        return std::nullopt;
    }
    return value.subspan(kHeader, value[1]);
}

std::optional<ByteView> idIn4xContainer(ByteView value)
{
    constexpr std::size_t kTrailer = 2;
    if (value.size() < kTrailer) {
        return std::nullopt;
    }
    return value.first(value.size() - kTrailer);
}

} // namespace torvik::containers
