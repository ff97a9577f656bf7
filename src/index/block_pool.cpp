/*
 * Hands out fixed-size blocks cut from 2 MB mappings and finds a block's region again from its
 * address alone. Regions with a block to give form a doubly linked list headed by with_room_;
 * allocate takes from the head and drops a region once it is full, and release puts it back. Both
 * change the list and the counts under mutex_.
 */
#include "block_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "large_array.h"

namespace quillmarsh {

struct BlockPool::Region {
    FreeBlock* free = nullptr;     // released blocks of this region
    // Fresh blocks are counted rather than threaded onto the free list, so their memory stays
    // untouched until first use.
    std::size_t unused_from = 0;   // blocks from here on were never handed out
    std::size_t in_use = 0;
    Region* previous = nullptr;    // in the pool's list of regions with room
    Region* next = nullptr;
    bool listed = false;
};

namespace {

constexpr std::size_t LINE = 64;

constexpr std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// The stride leaves room for the free-list link in each block: a size of 40 becomes 48, and 100
// becomes 128.
BlockPool::BlockPool(std::size_t block_size)
    : stride_(block_size < LINE ? round_up(std::max(block_size, sizeof(FreeBlock)), 16)
                                : round_up(block_size, LINE)),
      blocks_per_region_((REGION_SIZE - HEADER_BYTES) / stride_) {
    static_assert(sizeof(Region) <= HEADER_BYTES);
    if (blocks_per_region_ == 0) throw std::bad_alloc();
}

std::size_t BlockPool::region_count() const {
    std::lock_guard lock(mutex_);
    return regions_;
}

BlockPool::Region* BlockPool::map_region() {
    static_assert(REGION_SIZE == std::size_t(2) << 20, "a region is one huge page");
    void* region_start = map_on_huge_page_boundary(REGION_SIZE);
    // A hint: without transparent huge pages the region still works. The
    // first regions are left to ordinary pages (see the header).
    if (regions_ >= ORDINARY_REGIONS) madvise(region_start, REGION_SIZE, MADV_HUGEPAGE);
    ++regions_;
    return new (region_start) Region{};
}

void BlockPool::unmap_region(Region* region) noexcept {
    region->~Region();
    munmap(region, REGION_SIZE);
    --regions_;
}

BlockPool::Region* BlockPool::region_of(void* block) const {
    // Clearing the low 21 bits gives the header, so regions must start on a 2 MB boundary:
    // 0x212340 lies in the region at 0x200000.
    return reinterpret_cast<Region*>(reinterpret_cast<std::uintptr_t>(block) & ~(REGION_SIZE - 1));
}

void* BlockPool::allocate() {
    std::lock_guard lock(mutex_);
    if (with_room_ == nullptr) {
        Region* region = map_region();
        region->listed = true;
        with_room_ = region;
    }
    Region* region = with_room_;
    void* block;
    if (region->free != nullptr) {
        block = region->free;
        region->free = region->free->next;
    } else {
        block = reinterpret_cast<char*>(region) + HEADER_BYTES + region->unused_from * stride_;
        ++region->unused_from;
    }
    ++region->in_use;
    // The head has neither a released nor an unused block left. Keeping it would break the rule
    // that every listed region can serve the next allocate.
    if (region->free == nullptr && region->unused_from == blocks_per_region_) {
        // Full: off the list until a block comes back.
        with_room_ = region->next;
        if (with_room_ != nullptr) with_room_->previous = nullptr;
        region->next = region->previous = nullptr;
        region->listed = false;
    }
    return block;
}

void BlockPool::release(void* block) noexcept {
    std::lock_guard lock(mutex_);
    Region* region = region_of(block);
    auto* freed = static_cast<FreeBlock*>(block);
    // The link overwrites the start of the block, so its contents are gone from here on.
    freed->next = region->free;
    region->free = freed;
    --region->in_use;
    if (region->listed) {
        // The only listed region stays mapped even when empty, so alternating one allocate and
        // release does not map and unmap each time.
        if (region->in_use == 0 && (region->previous != nullptr || region->next != nullptr)) {
            // Empty, and not the last region with room: give it back.
            if (region->previous != nullptr) region->previous->next = region->next;
            else with_room_ = region->next;
            if (region->next != nullptr) region->next->previous = region->previous;
            unmap_region(region);
        }
        return;
    }
    // An unlisted region was full, so it can be empty here only if it holds a single block.
    if (region->in_use == 0 && with_room_ != nullptr) {
        unmap_region(region);
        return;
    }
    region->listed = true;
    region->previous = nullptr;
    region->next = with_room_;
    if (with_room_ != nullptr) with_room_->previous = region;
    with_room_ = region;
}

}  // namespace quillmarsh
