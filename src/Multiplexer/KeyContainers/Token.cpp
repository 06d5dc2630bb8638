#include "Multiplexer/KeyContainers/Token.h"

#include "Multiplexer/Core/LibraryTable.h"

#include <algorithm>

namespace torvik::containers {
namespace {

/// Far beyond any certificate. A made-up length must not use up the host's memory.
constexpr CK_ULONG kMaxValueLength = 16UL << 20;

CK_ATTRIBUTE entryFor(CK_ATTRIBUTE_TYPE type, Bytes& value)
{
    return {type, value.data(), value.size()};
}

std::vector<CK_ATTRIBUTE> entriesFor(Description& description)
{
    std::vector<CK_ATTRIBUTE> entries;
    entries.reserve(description.size());
    for (auto& [type, value] : description) {
        entries.push_back(entryFor(type, value));
    }
    return entries;
}

/// The length that a library has reported along with CKR_OK, if it is at most `limit`.
CK_ULONG checkedLength(const CK_ATTRIBUTE& entry, CK_ULONG limit, CK_RV beyondLimit)
{
    if (entry.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        throw Failure{CKR_ATTRIBUTE_TYPE_INVALID};
    }
    if (entry.ulValueLen > limit) {
        throw Failure{beyondLimit};
    }
    return entry.ulValueLen;
}

std::optional<CK_OBJECT_HANDLE> firstOf(const std::vector<CK_OBJECT_HANDLE>& objects)
{
    return objects.empty() ? std::nullopt : std::optional(objects.front());
}

} // namespace

Attribute number(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    return bytes(type, {reinterpret_cast<const CK_BYTE*>(&value), sizeof value});
}

Attribute flag(CK_ATTRIBUTE_TYPE type, bool value)
{
    return {type, {static_cast<CK_BBOOL>(value ? CK_TRUE : CK_FALSE)}};
}

Attribute bytes(CK_ATTRIBUTE_TYPE type, ByteView value)
{
    return {type, {value.begin(), value.end()}};
}

void require(CK_RV rv, const char* text)
{
    if (rv != CKR_OK) {
        throw Failure{rv, text};
    }
}

CK_RV Token::getSessionInfo(CK_SESSION_INFO& info) const noexcept
{
    return guarded(m_library.C_GetSessionInfo, m_session, &info);
}

CK_RV Token::endSearch() const noexcept
{
    return guarded(m_library.C_FindObjectsFinal, m_session);
}

std::vector<CK_OBJECT_HANDLE> Token::find(Description wanted, std::size_t limit,
                                          SearchTexts texts) const
{
    Search search(*this, std::move(wanted), texts);
    std::vector<CK_OBJECT_HANDLE> found = search.fetch(limit);
    search.finish();
    return found;
}

std::optional<CK_OBJECT_HANDLE> Token::findOne(Description wanted, SearchTexts texts) const
{
    return firstOf(find(std::move(wanted), 1, texts));
}

Bytes Token::readOne(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
{
    return std::move(read(object, type).front());
}

void Token::readInto(CK_OBJECT_HANDLE object, std::span<CK_ATTRIBUTE> entries,
                     std::span<Bytes> values) const
{
    const auto ask = [&] {
        require(guarded(m_library.C_GetAttributeValue, m_session, object, entries.data(),
                        entries.size()));
    };
    ask();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        values[i].resize(checkedLength(entries[i], kMaxValueLength, CKR_HOST_MEMORY));
        entries[i] = entryFor(entries[i].type, values[i]);
    }
    ask();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        values[i].resize(checkedLength(entries[i], values[i].size(), CKR_BUFFER_TOO_SMALL));
    }
}

CK_RV Token::create(Description object, CK_OBJECT_HANDLE& handle) const
{
    std::vector<CK_ATTRIBUTE> entries = entriesFor(object);
    return guarded(m_library.C_CreateObject, m_session, entries.data(), entries.size(), &handle);
}

CK_RV Token::setValue(CK_OBJECT_HANDLE object, Bytes value) const noexcept
{
    CK_ATTRIBUTE entry = entryFor(CKA_VALUE, value);
    return guarded(m_library.C_SetAttributeValue, m_session, object, &entry, CK_ULONG{1});
}

CK_RV Token::destroy(CK_OBJECT_HANDLE object) const noexcept
{
    return guarded(m_library.C_DestroyObject, m_session, object);
}

Search::Search(const Token& token, Description wanted, SearchTexts texts)
    : m_token(token), m_wanted(std::move(wanted)), m_entries(entriesFor(m_wanted)), m_texts(texts)
{
    require(guarded(token.library().C_FindObjectsInit, token.session(), m_entries.data(),
                    m_entries.size()),
            texts.start);
}

Search::~Search()
{
    if (m_open) {
        m_token.endSearch();
    }
}

std::vector<CK_OBJECT_HANDLE> Search::fetch(std::size_t limit)
{
    std::vector<CK_OBJECT_HANDLE> found(limit);
    CK_ULONG count = 0;
    require(
        guarded(m_token.library().C_FindObjects, m_token.session(), found.data(), limit, &count),
        m_texts.fetch);
    found.resize(std::min<std::size_t>(count, limit));
    std::erase(found, CK_INVALID_HANDLE);
    return found;
}

std::optional<CK_OBJECT_HANDLE> Search::next()
{
    return firstOf(fetch(1));
}

void Search::finish()
{
    // After a failure the search may still be open, so the destructor tries once more.
    require(m_token.endSearch());
    m_open = false;
}

} // namespace torvik::containers
