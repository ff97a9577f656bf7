#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "reader_writer_lock.h"

namespace quillmarsh {
namespace {

TEST(ReaderWriterLock, ModesExcludeEachOtherAsExpected) {
    ReaderWriterLock lock;
    ASSERT_TRUE(lock.try_lock_shared());
    EXPECT_TRUE(lock.try_lock_shared());  // readers share
    EXPECT_FALSE(lock.try_lock());
    lock.unlock_shared();
    EXPECT_FALSE(lock.try_lock());  // one reader still in
    lock.unlock_shared();
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock_shared());
    lock.unlock();
    EXPECT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}

// Writers keep two counters equal under the lock; readers must never see them
// differ, and no increment may be lost. Blocking acquisitions are mixed with
// tries so that sleepers and wake-ups are exercised too.
TEST(ReaderWriterLock, ReadersNeverSeeHalfWrittenStateAndNoWriteIsLost) {
    ReaderWriterLock lock;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::atomic<bool> torn{false};
    constexpr int WRITERS = 3;
    constexpr int READERS = 3;
    constexpr int ROUNDS = 20000;
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < ROUNDS; ++i) {
                if ((i + w) % 3 == 0) {
                    while (!lock.try_lock()) std::this_thread::yield();
                } else {
                    lock.lock();
                }
                ++first;
                if (i % 64 == 0) std::this_thread::yield();  // hold it a while now and then
                ++second;
                lock.unlock();
            }
        });
    }
    for (int r = 0; r < READERS; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                std::shared_lock<ReaderWriterLock> held(lock);
                if (first != second) torn = true;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(first, std::uint64_t(WRITERS) * ROUNDS);
    EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace quillmarsh
