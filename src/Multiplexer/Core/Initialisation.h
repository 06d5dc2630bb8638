#pragma once

#include "Multiplexer/Core/Semaphores.h"
#include "Multiplexer/Trace/pk2logwrap.h"

/// The module's PKCS#11 life cycle. The application's first C_Initialize only records its
/// arguments; the libraries are loaded by the first call that needs them.
namespace torvik {

/// The work of C_Initialize and C_Finalize.
CK_RV initialize(const CK_C_INITIALIZE_ARGS* pInitArgs);
CK_RV finalize(CK_VOID_PTR pReserved);

/// How a call begins, before it takes any semaphore: the application must have initialised the
/// module, and the libraries are loaded if they are not yet. A failure has its result line written.
CK_RV ensureInitialized(const char* caller, SourceSite site = {});

/// CKR_OK when a call may go on after its wait for a semaphore, else its answer.
CK_RV checkHold(const CSemaphoreLocker& locker);

/// Writes the records of a call that finds no library loaded, and gives its answer.
CK_RV refuseNotLoaded(const char* caller, SourceSite site = {});

} // namespace torvik
