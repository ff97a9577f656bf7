// The pool of small array containers: reuse within a thread, bitmaps that
// change threads, and the drain at thread exit (checked under the sanitizers).
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "bitmap.h"
#include "container_pool.h"

namespace quillmarsh {
namespace {

// Forty ids, a few to each of eight containers.
std::vector<ItemId> scattered(ItemId salt) {
    std::vector<ItemId> ids;
    for (ItemId k = 0; k < 40; ++k) ids.push_back((k % 8) * 65536 + k * 97 + salt);
    return ids;
}

std::set<const void*> containers_of(const Bitmap& bitmap) {
    const roaring_array_t& table = bitmap.raw()->high_low_container;
    return std::set<const void*>(table.containers, table.containers + table.size);
}

TEST(ContainerPool, ADroppedAnswersContainersServeTheNextOne) {
    // Earlier tests on this thread may have filled the pool: empty it first.
    std::vector<array_container_t*> taken;
    for (int k = 0; k < 1000; ++k) taken.push_back(new_array_container(5));
    for (array_container_t* array : taken) array_container_free(array);
    std::set<const void*> given_back;
    {
        std::vector<ItemId> ids = scattered(1);
        Bitmap first = Bitmap::of_ids(ids);
        given_back = containers_of(first);
    }
    array_container_t* reused = new_array_container(5);
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(given_back.count(reused), 1u);
    EXPECT_GE(reused->capacity, 5);
    EXPECT_EQ(reused->cardinality, 0);
    array_container_free(reused);

    // Too large to be pooled: made to measure.
    array_container_t* large = new_array_container(1000);
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->capacity, 1000);
    array_container_free(large);
}

TEST(ContainerPool, BitmapsOutliveTheThreadThatMadeThem) {
    std::vector<Bitmap> handed_over;
    std::thread maker([&] {
        for (ItemId salt = 0; salt < 50; ++salt) {
            std::vector<ItemId> ids = scattered(salt);
            Bitmap made = Bitmap::of_ids(ids);
            if (salt % 2 == 0) handed_over.push_back(std::move(made));  // the rest go to this thread's pool
        }
    });  // exits, draining its pool
    maker.join();
    for (std::size_t k = 0; k < handed_over.size(); ++k) {
        std::vector<ItemId> expected = scattered(ItemId(2 * k));
        EXPECT_EQ(handed_over[k].to_vector(), Bitmap::of(expected).to_vector());
    }
    handed_over.clear();  // into this thread's pool
    std::vector<ItemId> ids = scattered(3);
    std::vector<ItemId> expected = ids;
    EXPECT_EQ(Bitmap::of_ids(ids).to_vector(), Bitmap::of(expected).to_vector());
}

}  // namespace
}  // namespace quillmarsh
