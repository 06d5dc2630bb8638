#pragma once

#include <torvik/vendor.h>

#include <concepts>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

namespace torvik::test {

using Bytes = std::vector<CK_BYTE>;

inline Bytes bytesOf(std::string_view text)
{
    return {text.begin(), text.end()};
}

/// An attribute that owns its value: `{CKA_CLASS, CKO_DATA}`, `{CKA_TOKEN, true}`,
/// `{CKA_LABEL, "key"}`, `{CKA_ID, Bytes{1, 2}}`, `{CKA_VALUE_LEN, 16UL}`.
struct Attribute {
    Attribute(CK_ATTRIBUTE_TYPE kind, Bytes bytes = {}) : type(kind), value(std::move(bytes)) {}
    Attribute(CK_ATTRIBUTE_TYPE kind, std::string_view text) : type(kind), value(bytesOf(text)) {}

    /// A CK_ULONG is a number. Any other integer is a CK_BBOOL, and throws unless it is 0 or 1.
    template <std::integral Integer>
    Attribute(CK_ATTRIBUTE_TYPE kind, Integer integer)
        : type(kind), value(encode(static_cast<CK_ULONG>(integer), std::same_as<Integer, CK_ULONG>))
    {
    }

    bool operator==(const Attribute&) const = default;

    CK_ATTRIBUTE_TYPE type;
    Bytes value;

private:
    static Bytes encode(CK_ULONG integer, bool isNumber);
};

std::ostream& operator<<(std::ostream& stream, const Attribute& attribute);

using Attributes = std::vector<Attribute>;

/// The value of the first attribute of that type.
std::optional<Bytes> valueOf(const Attributes& attributes, CK_ATTRIBUTE_TYPE type);

/// Attributes as a call takes them: `C_CreateObject(session, t.data(), t.size(), &object)`. An
/// empty value is a null pointer, so for reading, `{CKA_LABEL}` asks for the length and
/// `{CKA_LABEL, Bytes(32)}` offers a buffer.
class Template {
public:
    Template(Attributes attributes);
    Template(std::initializer_list<Attribute> attributes) : Template(Attributes(attributes)) {}
    Template(const Template&) = delete;
    Template& operator=(const Template&) = delete;

    CK_ATTRIBUTE* data() { return m_entries.data(); }
    CK_ULONG size() const { return m_entries.size(); }
    CK_ATTRIBUTE& operator[](std::size_t index) { return m_entries.at(index); }

    /// The entries as they stand now. A value whose length exceeds its buffer is empty.
    Attributes attributes() const;

private:
    Attributes m_buffers;
    std::vector<CK_ATTRIBUTE> m_entries;
};

} // namespace torvik::test
