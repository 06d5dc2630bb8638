#pragma once

#include <cerrno>

namespace torvik {

/// Puts errno back, so that a record between a failed call and the look at errno does no harm.
class ErrnoGuard {
public:
    ErrnoGuard() = default;
    ~ErrnoGuard() { errno = m_saved; }
    ErrnoGuard(const ErrnoGuard&) = delete;
    ErrnoGuard& operator=(const ErrnoGuard&) = delete;

private:
    int m_saved = errno;
};

} // namespace torvik
