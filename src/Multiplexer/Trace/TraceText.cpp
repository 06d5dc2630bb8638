/*
 * Builds trace texts of limited length and fills printf-like formats without handing the caller's
 * values to printf unchecked. Each value given to Format makes nextDirective copy the plain text
 * up to the next directive and parse it; the value is then written through TraceText::append,
 * where the capacity is enforced. The unread rest of the format is the state shared by these
 * steps, so values must come in the order of their directives. The destructor of Format writes
 * whatever remains.
 */
#include "Multiplexer/Trace/TraceText.h"

#include "Multiplexer/Trace/ErrnoGuard.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

namespace torvik {
namespace {

// Marks a missing precision, which differs from a precision of 0: "%.0s" writes nothing, "%s" the
// whole text.
constexpr std::size_t kNoLimit = std::string_view::npos;

// The defaults describe a bare "%s", which is also what a format ending right after its percent
// sign gets.
struct Directive {
    bool leftAligned = false;
    bool zeroPadded = false;
    std::size_t width = 0;
    std::size_t precision = kNoLimit;
    char conversion = 's';
};

bool skip(std::string_view& text, char expected)
{
    const bool found = text.starts_with(expected);
    text.remove_prefix(found ? 1 : 0);
    return found;
}

std::size_t takeNumber(std::string_view& text)
{
    // The narrow type keeps widths and precisions at 65535 or less. For a larger number from_chars
    // steps over the digits but leaves the 0, so "70000" counts as 0, as do missing digits.
    unsigned short number = 0;
    const char* end = std::from_chars(text.data(), text.data() + text.size(), number).ptr;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return number;
}

/// Moves the plain text at the start of `format` to `out`. True when a directive follows; its
/// percent sign is then gone.
bool copyPlainText(TraceText& out, std::string_view& format)
{
    // Loops because "%%" is plain text too: "5%% of %d" yields "5", "%" and " of ", then stops
    // with "d" left.
    for (;;) {
        const std::string_view plain = format.substr(0, format.find('%'));
        out.append(plain);
        format.remove_prefix(plain.size());
        if (!skip(format, '%')) {
            return false;
        }
        if (!skip(format, '%')) {
            return true;
        }
        out.append("%");
    }
}

std::optional<Directive> nextDirective(TraceText& out, std::string_view& format)
{
    if (!copyPlainText(out, format)) {
        return std::nullopt;
    }
    Directive directive;
    // The parts are taken in a fixed order. "%-21s" gives left alignment and width 21; "%08lX"
    // gives zero padding, width 8 and conversion X.
    directive.leftAligned = skip(format, '-');
    directive.zeroPadded = skip(format, '0');
    directive.width = takeNumber(format);
    if (skip(format, '.')) {
        directive.precision = takeNumber(format);
    }
    skip(format, 'l');
    if (!format.empty()) {
        directive.conversion = format.front();
        format.remove_prefix(1);
    }
    return directive;
}

std::string_view textAt(const char* text, std::size_t limit)
{
    if (!text) {
        return "(null)";
    }
    // With a limit, strnlen reads no further than that many bytes, so an unterminated text is
    // fine. Without one the terminator is required.
    return {text, limit == kNoLimit ? std::strlen(text) : strnlen(text, limit)};
}

void appendPadded(TraceText& out, std::string_view text, const Directive& directive)
{
    if (directive.leftAligned) {
        out.append(text);
    }
    for (std::size_t length = text.size(); length < directive.width; ++length) {
        out.append(" ");
    }
    if (!directive.leftAligned) {
        out.append(text);
    }
}

void appendNumber(TraceText& out, unsigned long number, const Directive& directive)
{
    const char conversion = directive.conversion;
    const char* format = conversion == 'X' ? "%s%.*lX" : conversion == 'x' ? "%s%.*lx" : "%s%.*lu";
    const bool negative = conversion == 'd' && static_cast<long>(number) < 0;
    int digits = 1;
    if (directive.precision != kNoLimit) {
        // A precision wins over zero padding. With zero padding the sign takes one place of the
        // width: -5 under "%05d" gets 4 digits and becomes "-0005".
        digits = static_cast<int>(directive.precision);
    } else if (directive.zeroPadded) {
        digits = std::max(1, static_cast<int>(directive.width) - (negative ? 1 : 0));
    }
    char text[64] = "";
    std::snprintf(text, sizeof text, format, negative ? "-" : "", digits,
                  negative ? 0 - number : number);
    appendPadded(out, text, directive);
}

void appendPointer(TraceText& out, const void* pointer, const Directive& directive)
{
    char text[32] = "";
    std::snprintf(text, sizeof text, "%p", pointer);
    appendPadded(out, text, directive);
}

} // namespace

TraceText& TraceText::appendRepeated(char character, std::size_t count) noexcept
{
    while (count-- > 0) {
        // Going through append applies the capacity to each character; once the text is full,
        // further rounds change nothing.
        append({&character, 1});
    }
    return *this;
}

TraceText& TraceText::append(std::string_view text) noexcept
{
    // The sum on the left keeps a capacity of 0 from wrapping round. Past this test at least one
    // character fits: capacity 10 with 4 characters held leaves 10 - 1 - 4 = 5.
    if (m_outOfMemory || m_text.size() + 1 >= m_capacity) {
        return *this;
    }
    text = text.substr(0, m_capacity - 1 - m_text.size());
    const ErrnoGuard keepErrno;
    try {
        m_text.append(text.substr(0, text.find('\0')));
    } catch (const std::exception&) {
        // The flag stays set, so later pieces are ignored and the text has no gap in its middle.
        m_outOfMemory = true;
    }
    return *this;
}

Format::Format(TraceText& out, const char* format) noexcept
    : m_out(out), m_rest(format ? format : "")
{
}

Format::~Format()
{
    // A directive without a value stays as it is written.
    while (copyPlainText(m_out, m_rest)) {
        // Puts back the percent sign that copyPlainText removed; the letters after it follow as
        // plain text in the next round.
        m_out.append("%");
    }
}

Format& Format::operator<<(const char* text) noexcept
{
    const auto directive = nextDirective(m_out, m_rest);
    if (directive && directive->conversion == 's') {
        appendPadded(m_out, textAt(text, directive->precision), *directive);
    } else if (directive) {
        // Only %s says that there is a text to read.
        appendPointer(m_out, text, *directive);
    }
    return *this;
}

Format& Format::operator<<(std::string_view text) noexcept
{
    if (const auto directive = nextDirective(m_out, m_rest)) {
        appendPadded(m_out, text.substr(0, directive->precision), *directive);
    }
    return *this;
}

Format& Format::putNumber(unsigned long number) noexcept
{
    // Signed values arrive widened to unsigned long, and only %d turns them back: an int of -1
    // under "%X" gives the digits of a whole long.
    if (const auto directive = nextDirective(m_out, m_rest)) {
        appendNumber(m_out, number, *directive);
    }
    return *this;
}

Format& Format::putPointer(const void* pointer) noexcept
{
    if (const auto directive = nextDirective(m_out, m_rest)) {
        appendPointer(m_out, pointer, *directive);
    }
    return *this;
}

} // namespace torvik
