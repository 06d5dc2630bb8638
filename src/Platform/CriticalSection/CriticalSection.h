#pragma once

#include "Platform/Export.h"

#include <pthread.h>

/// A mutex private to the process; null means none.
using SysCriticalSectionHandle = pthread_mutex_t*;

// Each function answers 0, or -1 for a failure or a null argument.
extern "C" {

/// Makes a mutex; a recursive one may be locked again by its holder. Whatever the answer, a
/// handle left in *section is the caller's to delete.
TORVIK_EXPORT int SYS_cs_create(SysCriticalSectionHandle* section, int recursive);

TORVIK_EXPORT int SYS_cs_lock(SysCriticalSectionHandle section);
TORVIK_EXPORT int SYS_cs_unlock(SysCriticalSectionHandle section);

/// Frees a mutex that no thread holds or waits for.
TORVIK_EXPORT int SYS_cs_delete(SysCriticalSectionHandle section);

} // extern "C"
