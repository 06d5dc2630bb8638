#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace torvik {

/// Capacities of trace texts, terminator included: a whole record, and one formatted argument.
constexpr std::size_t kRecordCapacity = 65535;
constexpr std::size_t kArgumentCapacity = 10000;

/// What stands in a record in place of a secret.
constexpr const char* kMasked = "********";

/// The text behind every trace buffer. It is cut at its capacity, or where memory runs out, so
/// building one can neither overflow nor throw. Each call owns the texts it builds, which is why
/// records are safe outside the tracker semaphore too.
class TraceText {
public:
    explicit TraceText(std::size_t capacity = kArgumentCapacity) noexcept : m_capacity(capacity) {}

    /// Appends `text` up to its first zero byte, which would hide all that follows from c_str().
    TraceText& append(std::string_view text) noexcept;

    TraceText& appendRepeated(char character, std::size_t count) noexcept;

    /// Appends `format` filled with the values; see Format.
    template <typename... Values>
    TraceText& append(const char* format, const Values&... values) noexcept
        requires(sizeof...(Values) > 0);

    const char* c_str() const noexcept { return m_text.c_str(); }
    std::string_view view() const noexcept { return m_text; }
    bool outOfMemory() const noexcept { return m_outOfMemory; }

private:
    std::string m_text;
    std::size_t m_capacity;
    bool m_outOfMemory = false;
};

/// Fills the directives of a printf format, one value at a time. A value's own type decides how it
/// is read, so a format that does not fit its values gives odd text but never a wild read. Values
/// beyond the last directive are dropped.
class Format {
public:
    Format(TraceText& out, const char* format) noexcept;
    /// Appends what is left of the format.
    ~Format();
    Format(const Format&) = delete;
    Format& operator=(const Format&) = delete;

    /// For %d, %u and %X, with their flags, width and precision, with or without "l".
    template <std::integral Number>
    Format& operator<<(Number number) noexcept
    {
        return putNumber(static_cast<unsigned long>(number));
    }

    /// For %s. With a precision the text needs no terminator; null is written "(null)".
    Format& operator<<(const char* text) noexcept;
    Format& operator<<(std::string_view text) noexcept;
    Format& operator<<(const TraceText& text) noexcept { return *this << text.view(); }

    /// For %p: any pointer but one to char. Nothing is read through it.
    template <typename Target>
    Format& operator<<(Target* pointer) noexcept
        requires(!std::is_same_v<std::remove_const_t<Target>, char>)
    {
        return putPointer(reinterpret_cast<const void*>(pointer));
    }

private:
    Format& putNumber(unsigned long number) noexcept;
    Format& putPointer(const void* pointer) noexcept;

    TraceText& m_out;
    std::string_view m_rest;
};

template <typename... Values>
TraceText& TraceText::append(const char* format, const Values&... values) noexcept
    requires(sizeof...(Values) > 0)
{
    (Format(*this, format) << ... << values);
    return *this;
}

/// The text of one record: `format` filled with the values.
template <typename... Values>
TraceText recordText(const char* format, const Values&... values) noexcept
{
    TraceText szMsg(kRecordCapacity);
    szMsg.append(format, values...);
    return szMsg;
}

/// The same for one argument of a record.
template <typename... Values>
TraceText argumentText(const char* format, const Values&... values) noexcept
{
    TraceText szList;
    szList.append(format, values...);
    return szList;
}

} // namespace torvik
