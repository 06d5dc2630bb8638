#include "Multiplexer/Core/LibraryTable.h"

#include "Multiplexer/Core/CriticalSections.h"

#include <algorithm>

torvik::LibraryEntry hPkcsDll[torvik::kMaxLibraries + 1];
char szPkcsLibName[torvik::kMaxLibraries + 1][torvik::kLibraryPathSize];
CK_ULONG PkcsCount;

namespace torvik {
namespace {

template <typename... Parameters>
CK_RV notSupported(Parameters... /*unused*/)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

/// The dynamic linker may have filled a library's list with what the whole process sees under the
/// same names: our entry points, or the host's. A lookup by name finds the library's own.
template <typename... Parameters>
void mendEntry(CK_RV (*&entry)(Parameters...), CK_RV (*ours)(Parameters...), LibraryNumber library,
               const char* name)
{
    if (entry == ours ||
        (entry != nullptr && reinterpret_cast<void*>(entry) == findInProcess(name))) {
        entry = findFunction<decltype(ours)>(library, name);
    }
    if (entry == nullptr) {
        entry = notSupported<Parameters...>;
    }
}

} // namespace

LibraryList listLibraries()
{
    LibraryList libraries;
    for (LibraryNumber number = 1; number <= PkcsCount; ++number) {
        libraries.add({hPkcsDll[number], std::to_array(szPkcsLibName[number])});
    }
    return libraries;
}

Renumbering setLibraries(const LibraryList& libraries)
{
    const CThreadLocker lock(g_librariesCriticalSection);
    Renumbering renumbering;
    renumbering.fill(kNone);
    for (LibraryNumber number = 1; number <= kMaxLibraries; ++number) {
        const Library* same =
            std::ranges::find(libraries, hPkcsDll[number].handle, &Library::handle);
        if (same != libraries.end()) {
            renumbering[number] = static_cast<LibraryNumber>(same - libraries.begin()) + 1;
        }
        const Library& library = libraries[number - 1];
        hPkcsDll[number] = library;
        std::ranges::copy(library.path, szPkcsLibName[number]);
    }
    PkcsCount = libraries.size();
    return renumbering;
}

void* findExport(LibraryNumber library, const char* name) noexcept
{
    void* address = nullptr;
    if (library <= kMaxLibraries) {
        SYS_dyn_GetAddress(&hPkcsDll[library].handle, &address, name);
    }
    return address;
}

CK_RV getFunctionList(LibraryNumber library, CK_FUNCTION_LIST& list)
{
    const auto fetch = findFunction<CK_C_GetFunctionList>(library, "C_GetFunctionList");
    CK_FUNCTION_LIST_PTR fetched = nullptr;
    if (const CK_RV rv = fetch != nullptr ? fetch(&fetched) : CKR_GENERAL_ERROR; rv != CKR_OK) {
        return rv;
    }
    if (fetched == nullptr) {
        return CKR_GENERAL_ERROR;
    }
    list = *fetched;
    mendEntry(list.C_OpenSession, C_OpenSession, library, "C_OpenSession");
    mendEntry(list.C_CloseSession, C_CloseSession, library, "C_CloseSession");
    mendEntry(list.C_GetSessionInfo, C_GetSessionInfo, library, "C_GetSessionInfo");
    mendEntry(list.C_CreateObject, C_CreateObject, library, "C_CreateObject");
    mendEntry(list.C_DestroyObject, C_DestroyObject, library, "C_DestroyObject");
    mendEntry(list.C_GetAttributeValue, C_GetAttributeValue, library, "C_GetAttributeValue");
    mendEntry(list.C_SetAttributeValue, C_SetAttributeValue, library, "C_SetAttributeValue");
    mendEntry(list.C_FindObjectsInit, C_FindObjectsInit, library, "C_FindObjectsInit");
    mendEntry(list.C_FindObjects, C_FindObjects, library, "C_FindObjects");
    mendEntry(list.C_FindObjectsFinal, C_FindObjectsFinal, library, "C_FindObjectsFinal");
    return CKR_OK;
}

} // namespace torvik
