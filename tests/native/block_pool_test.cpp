#include "block_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace quillmarsh {
namespace {

constexpr std::size_t BLOCK = 1000;

bool overlaps(const std::vector<void*>& blocks, std::size_t size) {
    std::vector<std::uintptr_t> starts;
    for (void* b : blocks) starts.push_back(reinterpret_cast<std::uintptr_t>(b));
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 1; i < starts.size(); ++i) {
        if (starts[i] < starts[i - 1] + size) return true;
    }
    return false;
}

// Blocks span several regions; each is aligned, apart from every other and
// writable end to end; releasing them all leaves one region mapped, and the
// pool serves again from there. Small blocks are packed at 16-byte steps.
TEST(BlockPool, BlocksAreDistinctAlignedAndRegionsReturnWhenEmpty) {
    for (const std::size_t size : {std::size_t(32), BLOCK}) {
        SCOPED_TRACE(size);
        BlockPool pool(size);
        const std::size_t alignment = size < 64 ? 16 : 64;
        EXPECT_EQ(pool.blocks_per_region(), (BlockPool::REGION_SIZE - BlockPool::HEADER_BYTES) / ((size + alignment - 1) / alignment * alignment));
        const std::size_t count = pool.blocks_per_region() * 3 + 7;
        std::vector<void*> blocks;
        for (std::size_t i = 0; i < count; ++i) {
            void* b = pool.allocate();
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b) % alignment, 0u);
            std::memset(b, static_cast<int>(i & 0xff), size);
            blocks.push_back(b);
        }
        EXPECT_EQ(pool.region_count(), 4u);
        EXPECT_FALSE(overlaps(blocks, size));
        for (std::size_t i = 0; i < count; ++i) {
            const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
            ASSERT_EQ(bytes[0], i & 0xff);
            ASSERT_EQ(bytes[size - 1], i & 0xff);
        }

        // Released in a shuffled order, so that regions empty in any order.
        std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
        for (void* b : blocks) pool.release(b);
        EXPECT_EQ(pool.region_count(), 1u);

        std::vector<void*> again;
        for (std::size_t i = 0; i < pool.blocks_per_region(); ++i) again.push_back(pool.allocate());
        EXPECT_EQ(pool.region_count(), 1u) << "a whole region fits in the one kept";
        EXPECT_FALSE(overlaps(again, size));
        for (void* b : again) pool.release(b);
    }
}

// Released blocks are handed out again before the pool maps anything new,
// from a full region as well as from the one it is filling.
TEST(BlockPool, ReleasedBlocksAreReused) {
    BlockPool pool(BLOCK);
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < pool.blocks_per_region() + 1; ++i) blocks.push_back(pool.allocate());
    ASSERT_EQ(pool.region_count(), 2u);
    void* from_full_region = blocks[3];
    pool.release(from_full_region);
    std::set<void*> next{pool.allocate(), pool.allocate()};
    EXPECT_TRUE(next.count(from_full_region) == 1);
    EXPECT_EQ(pool.region_count(), 2u);
    blocks.erase(blocks.begin() + 3);
    for (void* b : next) pool.release(b);
    for (void* b : blocks) pool.release(b);
    EXPECT_EQ(pool.region_count(), 1u);
}

TEST(BlockPool, ThreadsShareOnePool) {
    BlockPool pool(BLOCK);
    auto churn = [&](int seed) {
        std::mt19937 random(seed);
        std::vector<void*> held;
        for (int step = 0; step < 20000; ++step) {
            if (held.empty() || random() % 3 != 0) {
                held.push_back(pool.allocate());
                std::memset(held.back(), seed, BLOCK);
            } else {
                std::swap(held[random() % held.size()], held.back());
                const auto* bytes = static_cast<const unsigned char*>(held.back());
                EXPECT_EQ(bytes[BLOCK / 2], seed);
                pool.release(held.back());
                held.pop_back();
            }
        }
        for (void* b : held) pool.release(b);
    };
    std::thread a(churn, 1), b(churn, 2);
    a.join();
    b.join();
    EXPECT_EQ(pool.region_count(), 1u);
}

TEST(BlockPool, TooLargeABlockIsRefused) {
    EXPECT_THROW(BlockPool(BlockPool::REGION_SIZE), std::bad_alloc);
}

}  // namespace
}  // namespace quillmarsh
