#include "Multiplexer/Core/Libraries.h"

#include "Multiplexer/Core/CriticalSections.h"
#include "Multiplexer/Core/ModuleState.h"
#include "Multiplexer/Core/ObjectTable.h"
#include "Multiplexer/Core/Ruva2Std.h"
#include "Multiplexer/Core/Semaphores.h"
#include "Multiplexer/Trace/CommandTimers.h"
#include "Multiplexer/Trace/Formatters.h"
#include "Multiplexer/Trace/Record.h"
#include "Platform/ConfigFile/ConfigFile.h"

#include <algorithm>
#include <string_view>

namespace torvik {
namespace {

/// How much of "RouterLibs" counts.
constexpr std::size_t kMaxRouterLibsLength = 510;

constexpr CK_INFO moduleInfo()
{
    const auto fill = [](auto& field, std::string_view text) {
        std::ranges::fill(field, ' ');
        std::ranges::copy(text, field);
    };
    CK_INFO info{};
    info.cryptokiVersion = {2, 20};
    fill(info.manufacturerID, "Velmora");
    fill(info.libraryDescription, "PKCS#11 Cryptoki Multiplexer");
    info.libraryVersion = {6, 3};
    return info;
}

/// Newest first, as a later library may depend on an earlier one.
void unload(const LibraryList& libraries)
{
    for (std::size_t index = libraries.size(); index-- > 0;) {
        SysLibraryHandle handle = libraries[index].handle;
        SYS_dyn_CloseLibrary(&handle);
    }
}

/// Makes `kept` the table and unloads `dropped`. Every handle that the application has goes on
/// reaching the library it came from, or becomes invalid with it.
void replaceLibraries(const LibraryList& kept, const LibraryList& dropped)
{
    // A blocking wait must not look up a new library number in the old slot table.
    const CThreadLocker keepPollsOut(g_librariesCriticalSection);
    const Renumbering renumbering = setLibraries(kept);
    renumberSlots(renumbering);
    renumberSessions(renumbering);
    renumberObjects(renumbering);
    unload(dropped);
}

/// This module, or a copy of it, would wait for the semaphore that we hold while we call it.
bool isMultiplexer(SysLibraryHandle handle)
{
    void* marker = nullptr;
    void* initialize = nullptr;
    return SYS_dyn_GetAddress(&handle, &marker, "_init_Ruva2Std_status") == 0 &&
           SYS_dyn_GetAddress(&handle, &initialize, "C_Initialize") == 0 &&
           inSameLibrary(marker, initialize);
}

void loadOne(std::string_view path, LibraryList& loaded)
{
    Library library{};
    if (path.empty() || path.size() >= library.path.size()) {
        return;
    }
    std::ranges::copy(path, library.path.begin());
    library.handle = loadShieldedLibrary(library.path.data(), "C_GetFunctionList");
    if (library.handle != nullptr && isMultiplexer(library.handle)) {
        SYS_dyn_CloseLibrary(&library.handle);
    }
    if (library.handle == nullptr) {
        return;
    }
    // C_AddPkcsLib may meet a library that is running, and no start will read its versions again.
    const LibraryEntry* known = std::ranges::find(hPkcsDll, library.handle, &LibraryEntry::handle);
    loaded.add(known != std::end(hPkcsDll) ? Library{*known, library.path} : library);
}

LibraryList loadAll(std::string_view routerLibs)
{
    LibraryList loaded;
    std::string_view rest = routerLibs;
    for (std::size_t piece = 0; piece < kMaxLibraries && !rest.empty(); ++piece) {
        const std::string_view path(rest.begin(), std::ranges::find(rest, ';'));
        if (routerLibs.size() - rest.size() + path.size() <= kMaxRouterLibsLength) {
            loadOne(path, loaded);
        }
        rest.remove_prefix(std::min(path.size() + 1, rest.size()));
    }
    return loaded;
}

/// Initialises the library and reads its versions. kNone when it lacks an export for that.
CK_RV startOne(LibraryNumber number, Library& library)
{
    const auto initialize = findFunction<CK_C_Initialize>(number, "C_Initialize");
    const auto getInfo = findFunction<CK_C_GetInfo>(number, "C_GetInfo");
    if (initialize == nullptr || getInfo == nullptr) {
        return kNone;
    }
    // No arguments, whatever the application gave: the module serialises the calls itself.
    const CK_RV rv = guarded(initialize, nullptr);
    trace({"C_Initialize", number, rv}, kNoOutput);
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        CK_INFO info{};
        guarded(getInfo, &info);
        library.libraryVersion = info.libraryVersion;
        library.cryptokiVersion = info.cryptokiVersion;
    }
    return rv;
}

/// Takes back a start that cannot be finished. A library that is unloaded while it is initialised
/// may leave threads running in unmapped code, so those that this start initialised are finalised.
void abandonStart(const std::array<bool, kMaxLibraries + 1>& startedByUs)
{
    for (LibraryNumber number = 1; number <= PkcsCount; ++number) {
        const auto finalize = findFunction<CK_C_Finalize>(number, "C_Finalize");
        if (startedByUs[number] && finalize != nullptr) {
            guarded(finalize, nullptr);
        }
    }
    replaceLibraries({}, listLibraries());
}

/// The answer of the library's C_GetInfo; kNone when it has none.
CK_RV checkHealth(LibraryNumber number, const CK_INFO* pInfo)
{
    constexpr const char* kName = "Internal_C_GetInfo";
    trace({kName, number, kNone, RecordType::Note}, "-->\n   pInfo = %p\n   ", pInfo);
    const auto getInfo = findFunction<CK_C_GetInfo>(number, "C_GetInfo");
    if (getInfo == nullptr) {
        return kNone;
    }
    CK_INFO info{};
    const CK_RV rv = guarded(getInfo, &info);
    if (IsLogActivated()) {
        const auto fields = [&](const CK_INFO* /*shown*/) { return get_info(&info); };
        trace({kName, number, rv, RecordType::Note}, "%s",
              infoText("<--\n   pInfo = %p\n   %s\n   ", "<--\n   pInfo = %p\n   ", pInfo,
                       rv == CKR_OK, fields));
    }
    return rv;
}

void reportUnloading(const LibraryList& libraries)
{
    constexpr std::size_t kRuleLength = 90;
    TraceText report;
    report.append("\n").appendRepeated('-', kRuleLength);
    report.append("\nDYNAMIC UNLOADING OF PKCS#11 UNDERLYING LIBRARIES:\n");
    for (LibraryNumber number = libraries.size(); number > 0; --number) {
        report.append("--> LIB_%ld - %s\n", number, libraries[number - 1].path.data());
    }
    report.appendRepeated('-', kRuleLength).append("\n");
    PKLog2(kLevelInfo, "%s", report.c_str(), __FILE__, __LINE__, "");
}

} // namespace

CK_RV loadLibraries() noexcept
{
    return guarded([] {
        ConfigNode node(kConfigNode);
        if (!node) {
            return CKR_GENERAL_ERROR;
        }
        const LibraryList loaded = loadAll(node.text("RouterLibs").value_or(""));
        replaceLibraries(loaded, listLibraries());
        return loaded.empty() ? CKR_GENERAL_ERROR : CKR_OK;
    });
}

CK_RV startLibraries(const CK_C_INITIALIZE_ARGS* pInitArgs) noexcept
{
    LibraryList kept;
    LibraryList dropped;
    std::array<bool, kMaxLibraries + 1> startedByUs{};
    CK_RV last = CKR_GENERAL_ERROR;
    LibraryNumber number = 0;
    for (Library library : listLibraries()) {
        traceInitializeEntry(++number, pInitArgs);
        const CK_RV rv = startOne(number, library);
        startedByUs[number] = rv == CKR_OK;
        if (rv == CKR_ARGUMENTS_BAD || rv == CKR_NEED_TO_CREATE_THREADS || rv == CKR_CANT_LOCK) {
            abandonStart(startedByUs);
            return rv;
        }
        if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            kept.add(library);
            last = rv;
        } else {
            dropped.add(library);
        }
    }
    replaceLibraries(kept, dropped);
    return last;
}

void traceInitializeEntry(LibraryNumber library, const CK_C_INITIALIZE_ARGS* pInitArgs) noexcept
{
    if (IsLogActivated()) {
        trace({"C_Initialize", library}, "-->\n   pInitArgs = %p [%s]\n   ", pInitArgs,
              get_initialize_args(pInitArgs));
    }
}

CK_RV Internal_C_GetInfo(CK_INFO* pInfo) noexcept
{
    LibraryList kept;
    LibraryList dropped;
    CK_RV last = CKR_OK;
    LibraryNumber number = 0;
    for (const Library& library : listLibraries()) {
        const CK_RV rv = checkHealth(++number, pInfo);
        last = rv != kNone ? rv : last;
        (rv == CKR_OK ? kept : dropped).add(library);
    }
    if (!dropped.empty()) {
        replaceLibraries(kept, dropped);
        rebuildSlots();
    }
    if (kept.empty()) {
        return CKR_GENERAL_ERROR;
    }
    if (pInfo != nullptr) {
        *pInfo = moduleInfo();
    }
    return last;
}

CK_RV stopLibraries(CK_VOID_PTR pReserved) noexcept
{
    constexpr const char* kName = "C_Finalize";
    CK_RV last = CKR_OK;
    for (LibraryNumber number = 1; number <= PkcsCount; ++number) {
        trace({kName, number, kNone, RecordType::Note}, "-->\n   pReserved = %p\n   ", pReserved);
        CK_RV rv = CKR_GENERAL_ERROR;
        if (const auto finalize = findFunction<CK_C_Finalize>(number, kName)) {
            rv = guarded(finalize, pReserved);
            trace({kName, number, rv, RecordType::Note}, kNoOutput);
        }
        last = rv != CKR_OK ? rv : last;
    }
    return last;
}

void unloadLibraries() noexcept
{
    if (bIsMultiThreadActivated) {
        return;
    }
    bIsAccessLocked = true;
    stamp(tEG);
    const LibraryList libraries = listLibraries();
    forgetLibraries();
    reportUnloading(libraries);
    bIsAccessLocked = false;
}

void forgetLibraries() noexcept
{
    const LibraryList libraries = listLibraries();
    setLibraries({});
    if (!bIsMultiThreadActivated) {
        unload(libraries);
    }
}

void resetTables() noexcept
{
    const CThreadLocker lock(g_arraysAccessCriticalSection);
    clearSlots();
    clearSessions();
    clearObjects();
}

} // namespace torvik
