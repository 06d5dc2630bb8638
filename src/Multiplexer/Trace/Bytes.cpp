#include "Multiplexer/Trace/Bytes.h"

namespace torvik {
namespace {

void byte2hex(Bytes bytes, TraceText& out)
{
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    for (const CK_BYTE byte : bytes) {
        const char pair[] = {kDigits[byte / 16], kDigits[byte % 16]};
        out.append(std::string_view(pair, sizeof pair));
    }
}

void appendBytes(TraceText& out, Bytes bytes, Notation notation)
{
    if (notation == Notation::Hexadecimal) {
        byte2hex(bytes, out);
    } else {
        out.append(characters(bytes));
    }
}

} // namespace

TraceText bytesText(Bytes bytes, Notation notation, std::size_t capacity) noexcept
{
    constexpr std::size_t kEnd = 10;
    const std::size_t charactersPerByte = notation == Notation::Hexadecimal ? 2 : 1;
    TraceText text(capacity);
    if (bytes.size() <= kEnd || bytes.size() * charactersPerByte < capacity) {
        appendBytes(text, bytes, notation);
    } else {
        appendBytes(text, bytes.first(kEnd), notation);
        text.append("...");
        appendBytes(text, bytes.last(kEnd), notation);
    }
    return text;
}

} // namespace torvik
