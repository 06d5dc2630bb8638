#pragma once

#include "support/Sandbox.h"

#include <sys/mount.h>

namespace torvik::test {

/// Hides /etc behind an empty folder while it lives. False where the sandbox cannot do that.
class PrivateEtc {
public:
    PrivateEtc() = default;
    ~PrivateEtc()
    {
        if (m_mounted) {
            umount2("/etc", MNT_DETACH);
        }
    }
    PrivateEtc(const PrivateEtc&) = delete;
    PrivateEtc& operator=(const PrivateEtc&) = delete;

    explicit operator bool() const { return m_mounted; }

private:
    bool m_mounted = Sandbox::hasNamespaces() && mount("tmpfs", "/etc", "tmpfs", 0, nullptr) == 0;
};

} // namespace torvik::test
