#pragma once

#include "Multiplexer/Trace/pk2logwrap.h"
#include "Platform/DLLLoader/DLLLoader.h"
#include "Platform/Export.h"

#include <torvik/vendor.h>

#include <array>
#include <functional>

namespace torvik {

/// An index into the library table: 1 to PkcsCount, or kNone.
using LibraryNumber = CK_ULONG;

constexpr std::size_t kMaxLibraries = 4;
/// A path with its terminator.
constexpr std::size_t kLibraryPathSize = 128;

struct LibraryEntry {
    SysLibraryHandle handle;
    CK_VERSION libraryVersion;
    CK_VERSION cryptokiVersion;
};

} // namespace torvik

extern "C" {
/// The loaded libraries and their paths as configured. Entry 0 and those above the count are zero.
TORVIK_EXPORT extern torvik::LibraryEntry hPkcsDll[torvik::kMaxLibraries + 1];
TORVIK_EXPORT extern char szPkcsLibName[torvik::kMaxLibraries + 1][torvik::kLibraryPathSize];
TORVIK_EXPORT extern CK_ULONG PkcsCount;
}

namespace torvik {

struct Library : LibraryEntry {
    std::array<char, kLibraryPathSize> path;
};

/// A working copy of the table, or of a part of it, zero beyond its size. It owns no handle.
class LibraryList {
public:
    void add(const Library& library) { m_items.at(m_count++) = library; }
    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    const Library& operator[](std::size_t index) const { return m_items.at(index); }
    const Library* begin() const { return m_items.data(); }
    const Library* end() const { return begin() + m_count; }

private:
    std::array<Library, kMaxLibraries> m_items{};
    std::size_t m_count = 0;
};

/// For each old library number the new one; kNone for a library that is gone.
using Renumbering = std::array<LibraryNumber, kMaxLibraries + 1>;

LibraryList listLibraries();

/// Replaces the table. It loads and unloads nothing.
Renumbering setLibraries(const LibraryList& libraries);

/// The library's export of that name, looked up anew; null when it has none.
void* findExport(LibraryNumber library, const char* name) noexcept;

template <typename Function>
Function findFunction(LibraryNumber library, const char* name) noexcept
{
    return reinterpret_cast<Function>(findExport(library, name));
}

/// Fetches the library's own function list. Its session, search and object entries are then safe
/// to call: none is null, and none leads back into this module. CKR_GENERAL_ERROR without a list.
CK_RV getFunctionList(LibraryNumber library, CK_FUNCTION_LIST& list);

/// Calls foreign code from a place that an exception must not leave. One counts as a failure.
template <typename Function, typename... Values>
CK_RV guarded(const Function& function, Values... values) noexcept
{
    try {
        return std::invoke(function, values...);
    } catch (...) {
        return CKR_FUNCTION_FAILED;
    }
}

constexpr bool operator<(CK_VERSION a, CK_VERSION b)
{
    return a.major != b.major ? a.major < b.major : a.minor < b.minor;
}

} // namespace torvik
