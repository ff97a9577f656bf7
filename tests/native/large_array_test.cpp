#include "large_array.h"

#include <gtest/gtest.h>

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <cstring>

namespace quillmarsh {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

// Arrays on both sides of the threshold, and a large one whose end is not a
// whole page, are aligned, writable end to end and given back; a large one
// starts on a 2 MB boundary when it gets its own mapping.
TEST(LargeArray, ArraysAreAlignedWritableAndReleased) {
    for (const std::size_t bytes : {std::size_t(48), LARGE_ARRAY_BYTES - 16, LARGE_ARRAY_BYTES,
                                    3 * LARGE_ARRAY_BYTES + 12345}) {
        SCOPED_TRACE(bytes);
        auto* storage = static_cast<unsigned char*>(allocate_array(bytes));
        const auto address = reinterpret_cast<std::uintptr_t>(storage);
        EXPECT_EQ(address % 16, 0u);
        if (POOLS_IN_USE && bytes >= LARGE_ARRAY_BYTES) {
            EXPECT_EQ(address % HUGE_PAGE, 0u);
        }
        std::memset(storage, 0xab, bytes);
        EXPECT_EQ(storage[bytes - 1], 0xab);
        release_array(storage, bytes);
    }
}

// A hash table grown well past the threshold through the allocator keeps
// every element through its rehashes, and shrinks back to small storage.
TEST(LargeArray, HashTableGrowsAndShrinksThroughTheAllocator) {
    absl::flat_hash_set<std::uint64_t, absl::Hash<std::uint64_t>, std::equal_to<>, LargeArrayAllocator<std::uint64_t>>
        table;
    constexpr std::uint64_t COUNT = 600'000;  // about 9 MB of slots and control bytes
    for (std::uint64_t v = 0; v < COUNT; ++v) table.insert(v * 7919);
    ASSERT_EQ(table.size(), COUNT);
    for (std::uint64_t v = 0; v < COUNT; v += 997) EXPECT_TRUE(table.contains(v * 7919));
    EXPECT_FALSE(table.contains(1));
    for (std::uint64_t v = 10; v < COUNT; ++v) table.erase(v * 7919);
    table.rehash(0);
    EXPECT_EQ(table.size(), 10u);
    EXPECT_TRUE(table.contains(9 * 7919));
}

}  // namespace
}  // namespace quillmarsh
