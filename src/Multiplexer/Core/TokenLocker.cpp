#include "Multiplexer/Core/TokenLocker.h"

#include "Multiplexer/Core/Semaphores.h"

using namespace torvik;

CTokenLocker::CTokenLocker(CK_FUNCTION_LIST* list, CK_SLOT_ID realSlot)
    : m_list(reinterpret_cast<const CK_NRV_FUNCTION_LIST*>(list)), m_realSlot(realSlot),
      m_holdsSemaphore(WAIT_SEMAPHORE2("CTokenLocker", semaphore_pkcs_tracker_slot_event) == 0)
{
    lockLibrary(NRV_PKCS_SIMPLE_LOCK);
    lockToken(NRV_PARAM_TOKEN_LOCK);
}

CTokenLocker::~CTokenLocker()
{
    lockToken(NRV_PARAM_TOKEN_UNLOCK);
    lockLibrary(NRV_PKCS_SIMPLE_UNLOCK);
    if (m_holdsSemaphore) {
        KILL_SEMAPHORE2("~CTokenLocker", semaphore_pkcs_tracker_slot_event);
    }
}

void CTokenLocker::lockLibrary(CK_FLAGS flags) const
{
    if (m_list != nullptr && m_list->C_NRV_LockUnlock != nullptr) {
        m_list->C_NRV_LockUnlock(flags, 0);
    }
}

void CTokenLocker::lockToken(CK_ULONG parameter) const
{
    if (m_list != nullptr && m_list->C_NRV_SetSpecificParam != nullptr) {
        m_list->C_NRV_SetSpecificParam(m_realSlot, parameter, 0, nullptr);
    }
}
