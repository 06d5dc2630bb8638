#pragma once

#include "Platform/Export.h"

/// A loaded shared library; null means none.
using SysLibraryHandle = void*;

// Each function answers 0, or -1 for a failure or a null argument, and leaves no message behind
// for the host's next dlerror.
extern "C" {

/// Loads a library and binds all its symbols at once. *library is null after a failure. A path
/// that names no regular file, such as a FIFO, a device or a folder, fails at once. A name without
/// '/' loads, by its path, the first regular file of that name in the loader's folders, without
/// their subfolders for the processor, and fails at once where the first file of that name there is
/// of another kind. Only a name that no folder has goes to the loader as it is.
TORVIK_EXPORT int SYS_dyn_LoadLibrary(SysLibraryHandle* library, const char* path);

/// Unloads the library. *library is null afterwards, whatever the answer.
TORVIK_EXPORT int SYS_dyn_CloseLibrary(SysLibraryHandle* library);

/// Finds a symbol of the library, first with a leading underscore, then without. *address is null
/// after a failure.
TORVIK_EXPORT int SYS_dyn_GetAddress(SysLibraryHandle* library, void** address, const char* symbol);

} // extern "C"

namespace torvik {

/// What the process offers under that name to everything it loads; null when nothing.
void* findInProcess(const char* symbol);

/// Loads a library like SYS_dyn_LoadLibrary; null after a failure. When the process already offers
/// the symbol `contested` to everything it loads, the library's references to its own functions
/// would be captured, so they are bound to the library first, where the host can bear that.
SysLibraryHandle loadShieldedLibrary(const char* path, const char* contested);

/// Whether two addresses lie in the same loaded library.
bool inSameLibrary(const void* a, const void* b);

/// Whether the library that holds `address` defines `symbol` before every other library that the
/// process has loaded. A program that is linked with libraries has copies of their variables, and
/// each is the copy of the first definition.
bool isFirstToDefine(const void* address, const char* symbol);

} // namespace torvik
