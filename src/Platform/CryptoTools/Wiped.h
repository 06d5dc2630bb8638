#pragma once

#include <openssl/crypto.h>

namespace torvik {

/// A record or std::array of secrets on the stack: it starts as zeros and is wiped when it ends.
template <typename T>
struct Wiped : T {
    Wiped() : T() {}
    ~Wiped() { OPENSSL_cleanse(static_cast<T*>(this), sizeof(T)); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
};

} // namespace torvik
