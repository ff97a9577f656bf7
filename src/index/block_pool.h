// BlockPool: fixed-size blocks for small records that an index makes and
// drops in bursts (the parent link of every nested item, the index list an
// object spills when a second index files it), carved from 2 MB regions.
//
// Why. A rebase of a few hundred nested objects makes hundreds of such
// records in a row, and the general heap searches its bins for each one and
// merges them back when they are dropped; a pool pops and pushes a free list.
// The regions ask the kernel for transparent huge pages, since a nested query
// reads the link of every nested id it maps, scattered over the pool, and
// the same holds for slot pages and tree nodes. The first ORDINARY_REGIONS
// regions of a pool keep ordinary pages: a huge page is taken whole at its
// first touch, so the last region of a pool costs 2 MB however few of its
// blocks are in use, and a program whose indexes are small or middling
// should not pay that per pool (an index of 100k objects with six
// attributes took 254 bytes per object with one such region, 236 with two,
// and 230 with none).
//
// Layout. Each region is 2 MB, aligned to 2 MB, and starts with its header;
// the blocks follow. A block's region is therefore found from its address.
// Free blocks of a region are chained through their first bytes. A region
// whose blocks are all free is returned to the system, except the last one
// left, so a pool that grows and shrinks around a boundary does not map and
// unmap on every step.
//
// Where huge pages are not available (the kernel's setting is "never", or
// memory is too fragmented to find one), the regions are ordinary memory and
// everything works the same. Under AddressSanitizer the pool hands every
// block to the global allocator, so that the sanitizer still sees each one.
//
// Thread-safe: one mutex per pool, held for a few instructions per block.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace quillmarsh {

class BlockPool {
public:
    static constexpr std::size_t REGION_SIZE = std::size_t(2) << 20;
    // The region's header, before its first block; a multiple of a cache line.
    static constexpr std::size_t HEADER_BYTES = 64;
    // Regions a pool maps on ordinary pages before it asks for huge ones.
    static constexpr std::size_t ORDINARY_REGIONS = 2;

    // `block_size` must leave room for at least one block in a region.
    explicit BlockPool(std::size_t block_size);
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // A block of at least `block_size` bytes, aligned to 64 (to 16 for blocks
    // under 64 bytes); throws std::bad_alloc.
    void* allocate();
    void release(void* block) noexcept;

    // Blocks a region holds.
    std::size_t blocks_per_region() const { return blocks_per_region_; }
    // Regions currently mapped; for tests.
    std::size_t region_count() const;

private:
    struct Region;
    struct FreeBlock {
        FreeBlock* next;
    };

    Region* map_region();
    void unmap_region(Region* region) noexcept;
    Region* region_of(void* block) const;

    std::size_t stride_;
    std::size_t blocks_per_region_;
    mutable std::mutex mutex_;
    // Regions with at least one free block, most recently freed into first.
    Region* with_room_ = nullptr;
    std::size_t regions_ = 0;
};

// The pool of `Size`-byte blocks, one per size for the whole process. It is
// never destroyed: blocks may still be released while the process exits.
template <std::size_t Size>
BlockPool& block_pool() {
    static BlockPool* pool = new BlockPool(Size);
    return *pool;
}

// Class-specific allocation for a type that lives in a BlockPool:
//   struct Link : PooledInRegions<Link> { ... };
// makes `new Link` and `delete link` (and std::make_unique<Link>) use the
// pool of sizeof(Link)-byte blocks. A larger type derived from T is left to
// the global allocator.
template <typename T>
struct PooledInRegions {
    static void* operator new(std::size_t bytes);
    static void operator delete(void* block, std::size_t bytes) noexcept;
};

// Under AddressSanitizer (or when the build asks for it) every block comes
// from the global allocator instead.
#ifndef QUILLMARSH_POOLS_USE_GLOBAL_ALLOCATOR
#if defined(__SANITIZE_ADDRESS__)
#define QUILLMARSH_POOLS_USE_GLOBAL_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMARSH_POOLS_USE_GLOBAL_ALLOCATOR 1
#endif
#endif
#endif

#ifdef QUILLMARSH_POOLS_USE_GLOBAL_ALLOCATOR
inline constexpr bool POOLS_IN_USE = false;
#else
inline constexpr bool POOLS_IN_USE = true;
#endif

template <typename T>
void* PooledInRegions<T>::operator new(std::size_t bytes) {
    static_assert(alignof(T) <= 16, "pool blocks are aligned to 16 bytes at least");
    if (!POOLS_IN_USE || bytes != sizeof(T)) return ::operator new(bytes);
    return block_pool<sizeof(T)>().allocate();
}

template <typename T>
void PooledInRegions<T>::operator delete(void* block, std::size_t bytes) noexcept {
    if (!POOLS_IN_USE || bytes != sizeof(T)) return ::operator delete(block);
    if (block != nullptr) block_pool<sizeof(T)>().release(block);
}

// An allocator for containers that usually grow to one known size: storage
// for exactly `Pooled` elements comes from the pool of that size, any other
// from the global allocator. For lists that nearly always spill from their
// inline room to the same small size, where the general heap would search its
// bins for each one.
template <typename T, std::size_t Pooled>
struct PoolAllocator {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = PoolAllocator<U, Pooled>;
    };

    PoolAllocator() = default;
    template <typename U>
    PoolAllocator(const PoolAllocator<U, Pooled>&) noexcept {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= 16, "pool blocks are aligned to 16 bytes at least");
        if (!POOLS_IN_USE || n != Pooled) return std::allocator<T>().allocate(n);
        return static_cast<T*>(block_pool<Pooled * sizeof(T)>().allocate());
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (!POOLS_IN_USE || n != Pooled) return std::allocator<T>().deallocate(p, n);
        block_pool<Pooled * sizeof(T)>().release(p);
    }

    template <typename U>
    bool operator==(const PoolAllocator<U, Pooled>&) const noexcept {
        return true;
    }
};

}  // namespace quillmarsh
