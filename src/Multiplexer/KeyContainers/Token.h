#pragma once

#include <torvik/cryptoki.h>

#include <array>
#include <optional>
#include <span>
#include <vector>

/// A thin view of a token through its library's own function list. An exception out of the library
/// counts as the answer CKR_FUNCTION_FAILED, and no length that it reports is taken on trust.
namespace torvik::containers {

using Bytes = std::vector<CK_BYTE>;
using ByteView = std::span<const CK_BYTE>;

/// An attribute that owns its value.
struct Attribute {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
};

/// The template of a search or of a new object, in the order in which the library receives it.
using Description = std::vector<Attribute>;

Attribute number(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
Attribute flag(CK_ATTRIBUTE_TYPE type, bool value);
Attribute bytes(CK_ATTRIBUTE_TYPE type, ByteView value);

constexpr const char* kLeaving = "Leaving function";

/// Thrown to end a run with that answer.
struct Failure {
    CK_RV rv;
    /// What the call trace says about it; null for nothing.
    const char* text = kLeaving;
};

/// Throws a Failure unless the answer is CKR_OK.
void require(CK_RV rv, const char* text = kLeaving);

/// The texts of the Failures of a search that cannot be started, and of one that cannot go on.
struct SearchTexts {
    const char* start = kLeaving;
    const char* fetch = kLeaving;
};

constexpr CK_FLAGS kReadWriteSession = CKF_RW_SESSION | CKF_SERIAL_SESSION;

/// A session on a token, which it does not own. What does not return a CK_RV throws a Failure.
class Token {
public:
    Token(const CK_FUNCTION_LIST& library, CK_SLOT_ID realSlot, CK_SESSION_HANDLE session)
        : m_library(library), m_realSlot(realSlot), m_session(session)
    {
    }

    const CK_FUNCTION_LIST& library() const { return m_library; }
    CK_SLOT_ID realSlot() const { return m_realSlot; }
    CK_SESSION_HANDLE session() const { return m_session; }

    CK_RV getSessionInfo(CK_SESSION_INFO& info) const noexcept;
    CK_RV endSearch() const noexcept;

    /// A whole search that asks once, for at most `limit` objects.
    std::vector<CK_OBJECT_HANDLE> find(Description wanted, std::size_t limit,
                                       SearchTexts texts = {}) const;
    std::optional<CK_OBJECT_HANDLE> findOne(Description wanted, SearchTexts texts = {}) const;

    /// The values of these attributes, with one call for all lengths and one for all values.
    template <typename... Types>
    std::array<Bytes, sizeof...(Types)> read(CK_OBJECT_HANDLE object, Types... types) const
    {
        std::array<CK_ATTRIBUTE, sizeof...(Types)> entries{CK_ATTRIBUTE{types, nullptr, 0}...};
        std::array<Bytes, sizeof...(Types)> values;
        readInto(object, entries, values);
        return values;
    }
    Bytes readOne(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;

    CK_RV create(Description object, CK_OBJECT_HANDLE& handle) const;
    CK_RV setValue(CK_OBJECT_HANDLE object, Bytes value) const noexcept;
    CK_RV destroy(CK_OBJECT_HANDLE object) const noexcept;

private:
    void readInto(CK_OBJECT_HANDLE object, std::span<CK_ATTRIBUTE> entries,
                  std::span<Bytes> values) const;

    CK_FUNCTION_LIST m_library;
    CK_SLOT_ID m_realSlot;
    CK_SESSION_HANDLE m_session;
};

/// An open search. Unless `finish` has ended it, the destructor does.
class Search {
public:
    Search(const Token& token, Description wanted, SearchTexts texts = {});
    ~Search();
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    std::vector<CK_OBJECT_HANDLE> fetch(std::size_t limit);
    std::optional<CK_OBJECT_HANDLE> next();
    void finish();

private:
    const Token& m_token;
    /// Kept to the end, for a library that looks at the template only when it is asked for objects.
    Description m_wanted;
    std::vector<CK_ATTRIBUTE> m_entries;
    SearchTexts m_texts;
    bool m_open = true;
};

} // namespace torvik::containers
