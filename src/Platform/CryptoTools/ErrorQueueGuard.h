#pragma once

#include <openssl/err.h>

namespace torvik {

/// Drops what libcrypto adds to the thread's error queue during its life and keeps what was there
/// before. The queue is the host's, which would take our entries for failures of its own.
class ErrorQueueGuard {
public:
    ErrorQueueGuard() { ERR_set_mark(); }
    ~ErrorQueueGuard() { ERR_pop_to_mark(); }
    ErrorQueueGuard(const ErrorQueueGuard&) = delete;
    ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
};

} // namespace torvik
