#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace torvik {

/// The standard allocator, except that it wipes what it frees.
template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;

    template <typename Other>
    constexpr WipingAllocator(const WipingAllocator<Other>& /*other*/) noexcept
    {
    }

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }

    void deallocate(T* memory, std::size_t count) noexcept
    {
        OPENSSL_cleanse(memory, count * sizeof(T));
        std::allocator<T>().deallocate(memory, count);
    }

    bool operator==(const WipingAllocator&) const = default;
};

/// Bytes that leave no copy on the heap when they grow or are destroyed.
using SecretBytes = std::vector<unsigned char, WipingAllocator<unsigned char>>;

} // namespace torvik
