// Large arrays on transparent huge pages.
//
// Why. A lookup in an index of a million objects probes hash tables tens of
// megabytes large at one random place each. With 4 KB pages nearly every such
// probe also misses the processor's address translation cache, and the page
// walk that follows costs about as much again as the probe's own cache miss.
// One 2 MB page covers 512 times as much.
//
// How. An array of at least LARGE_ARRAY_BYTES is mapped on its own, starting
// on a 2 MB boundary, and the kernel is asked for huge pages for the whole
// 2 MB pieces inside it. Its last partial piece keeps ordinary pages, so the
// array never takes more memory than it touches. Smaller arrays, and all
// arrays under AddressSanitizer, come from the global allocator. Where huge
// pages are not available the advice is ignored and everything works the
// same.
#pragma once

#include <cstddef>

#include "block_pool.h"

namespace quillmarsh {

inline constexpr std::size_t LARGE_ARRAY_BYTES = std::size_t(2) << 20;

// Maps `length` bytes (a multiple of 4 KB) of fresh memory starting on a
// 2 MB boundary, without advice; throws std::bad_alloc. Give it back with
// munmap.
void* map_on_huge_page_boundary(std::size_t length);

// `bytes` of storage aligned to 16 at least; throws std::bad_alloc.
void* allocate_array(std::size_t bytes);
// Gives back what allocate_array(bytes) returned.
void release_array(void* storage, std::size_t bytes) noexcept;

// A standard allocator over allocate_array, for the big tables of an index.
template <typename T>
struct LargeArrayAllocator {
    using value_type = T;

    LargeArrayAllocator() = default;
    template <typename U>
    LargeArrayAllocator(const LargeArrayAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= 16, "arrays are aligned to 16 bytes at least");
        return static_cast<T*>(allocate_array(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { release_array(p, n * sizeof(T)); }

    template <typename U>
    bool operator==(const LargeArrayAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace quillmarsh
