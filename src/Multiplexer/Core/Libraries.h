#pragma once

#include "Multiplexer/Core/LibraryTable.h"

/// Loading, starting, checking and unloading the underlying libraries.
namespace torvik {

/// Loads those that "RouterLibs" names, in place of any that are loaded. CKR_GENERAL_ERROR when
/// none loads.
CK_RV loadLibraries() noexcept;

/// Initialises every loaded library and drops those that fail. The answer is that of the last one
/// kept, or CKR_GENERAL_ERROR when none is left. A library that objects to how it is called stops
/// the start with its answer, and all are unloaded. `pInitArgs` is only for the records.
CK_RV startLibraries(const CK_C_INITIALIZE_ARGS* pInitArgs) noexcept;

/// The entry record of C_Initialize, for the module (kNone) or for one library.
void traceInitializeEntry(LibraryNumber library, const CK_C_INITIALIZE_ARGS* pInitArgs) noexcept;

/// Drops every library whose C_GetInfo fails, then gives the module's own information. The answer
/// is that of the last library asked.
CK_RV Internal_C_GetInfo(CK_INFO* pInfo) noexcept;

/// Finalises every library and answers the last failure.
CK_RV stopLibraries(CK_VOID_PTR pReserved) noexcept;

/// Unloads every library and reports it. In MultiThreading mode they stay loaded for good.
void unloadLibraries() noexcept;

/// Empties the library table for a new start, without a report.
void forgetLibraries() noexcept;

/// Forgets all slots, sessions and objects.
void resetTables() noexcept;

} // namespace torvik
