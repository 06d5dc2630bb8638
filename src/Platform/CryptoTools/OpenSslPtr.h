#pragma once

#include <memory>

namespace torvik {

template <auto freeFunction>
struct OpenSslDeleter {
    template <typename T>
    void operator()(T* object) const
    {
        freeFunction(object);
    }
};

/// Owns a libcrypto object, as in `OpenSslPtr<X509, X509_free>`.
template <typename T, auto freeFunction>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<freeFunction>>;

} // namespace torvik
