#pragma once

#include "Platform/Export.h"

#include <torvik/vendor.h>

/// For applications: locks a library and one of its tokens while it lives, and keeps slot event
/// polling away meanwhile. The list must be the beginning of a CK_NRV_FUNCTION_LIST.
class TORVIK_EXPORT CTokenLocker {
public:
    CTokenLocker(CK_FUNCTION_LIST* list, CK_SLOT_ID realSlot);
    ~CTokenLocker();
    CTokenLocker(const CTokenLocker&) = delete;
    CTokenLocker& operator=(const CTokenLocker&) = delete;

private:
    void lockLibrary(CK_FLAGS flags) const;
    void lockToken(CK_ULONG parameter) const;

    const CK_NRV_FUNCTION_LIST* m_list;
    CK_SLOT_ID m_realSlot;
    bool m_holdsSemaphore;
};
