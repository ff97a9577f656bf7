// PyShared and the pool of its boxes: cells are taken with the interpreter
// lock held and given back from any thread; a cell is never handed out twice
// while it is in use, and returned cells are reused.
#include <gtest/gtest.h>

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <vector>

#include "py_ref.h"

namespace quillmarsh {
namespace {

class PySharedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) Py_InitializeEx(0);
    }

    // A cell carries a stamp in its second half (the box's object pointer),
    // which a second owner of the same cell would overwrite.
    static void stamp(void* cell, std::uint64_t value) {
        std::memcpy(static_cast<char*>(cell) + 8, &value, sizeof value);
    }
    static std::uint64_t stamp_of(const void* cell) {
        std::uint64_t value;
        std::memcpy(&value, static_cast<const char*>(cell) + 8, sizeof value);
        return value;
    }
};

TEST_F(PySharedTest, ReturnedCellsAreReusedRoundAfterRound) {
    constexpr std::size_t CELLS = 10000;
    std::unordered_set<void*> seen;
    for (int round = 0; round < 20; ++round) {
        std::vector<void*> cells;
        std::unordered_set<void*> live;
        for (std::size_t i = 0; i < CELLS; ++i) {
            void* cell = BoxPool::take();
            ASSERT_TRUE(live.insert(cell).second) << "a cell in use was handed out again";
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(cell) % 8, 0u);
            cells.push_back(cell);
            seen.insert(cell);
        }
        for (void* cell : cells) BoxPool::give_back(cell);
    }
    // Cells left in the pool by earlier tests may be among them, but the
    // rounds themselves reuse one round's worth.
    EXPECT_LT(seen.size(), CELLS + CELLS / 10);
}

// With the lock held a cell goes straight back to the taking side's list, so
// the next take hands it out again, and a cell in use is never among them.
TEST_F(PySharedTest, CellsGivenBackWithTheLockHeldAreTakenNext) {
    void* kept = BoxPool::take();
    std::vector<void*> cells;
    for (int i = 0; i < 100; ++i) cells.push_back(BoxPool::take());
    for (void* cell : cells) BoxPool::give_back_holding_lock(cell);
    for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
        void* cell = BoxPool::take();
        ASSERT_NE(cell, kept);
        EXPECT_EQ(cell, *it);
    }
    for (void* cell : cells) BoxPool::give_back_holding_lock(cell);
    BoxPool::give_back_holding_lock(kept);
}

TEST_F(PySharedTest, CellsComeBackFromOtherThreadsWhileTheLockHolderTakes) {
    constexpr std::size_t THREADS = 4;
    constexpr std::size_t PER_THREAD = 20000;
    std::vector<std::vector<void*>> handed(THREADS);
    for (std::size_t t = 0; t < THREADS; ++t) {
        for (std::size_t i = 0; i < PER_THREAD; ++i) {
            void* cell = BoxPool::take();
            stamp(cell, t * PER_THREAD + i);
            handed[t].push_back(cell);
        }
    }

    std::atomic<std::size_t> clobbered{0};
    std::atomic<std::size_t> running{THREADS};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < PER_THREAD; ++i) {
                if (stamp_of(handed[t][i]) != t * PER_THREAD + i) clobbered.fetch_add(1);
                BoxPool::give_back(handed[t][i]);
            }
            running.fetch_sub(1);
        });
    }
    // Meanwhile this thread, which holds the interpreter lock, keeps taking.
    constexpr std::uint64_t MINE = std::uint64_t(1) << 40;
    std::vector<void*> mine;
    std::unordered_set<void*> live;
    bool repeated = false;
    while (!repeated && (running.load() > 0 || mine.size() < PER_THREAD)) {
        void* cell = BoxPool::take();
        repeated = !live.insert(cell).second;
        stamp(cell, MINE + mine.size());
        mine.push_back(cell);
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_FALSE(repeated) << "a cell in use was handed out again";

    EXPECT_EQ(clobbered.load(), 0u) << "cells were handed out while their owners still used them";
    for (std::size_t i = 0; i < mine.size(); ++i) ASSERT_EQ(stamp_of(mine[i]), MINE + i);
    for (void* cell : mine) BoxPool::give_back(cell);
}

// Copies dropped on threads without the interpreter lock: the last drop
// queues the reference, and the drain releases it exactly once.
TEST_F(PySharedTest, LastCopyDroppedWithoutTheLockReleasesTheObjectOnce) {
    PyObject* object = PyList_New(0);
    ASSERT_NE(object, nullptr);
    const Py_ssize_t before = Py_REFCNT(object);
    {
        PyShared shared = PyShared::borrow(object);
        EXPECT_EQ(Py_REFCNT(object), before + 1);
        std::vector<std::vector<PyShared>> copies(4);
        for (auto& per_thread : copies) per_thread.assign(1000, shared);
        shared = PyShared();

        Py_BEGIN_ALLOW_THREADS
        std::vector<std::thread> threads;
        for (auto& per_thread : copies) threads.emplace_back([&per_thread] { per_thread.clear(); });
        for (std::thread& thread : threads) thread.join();
        Py_END_ALLOW_THREADS
    }
    EXPECT_EQ(Py_REFCNT(object), before + 1) << "released only by the drain";
    drain_deferred_releases();
    EXPECT_EQ(Py_REFCNT(object), before);
    Py_DECREF(object);
}

// The other way round: other threads drop their copies first, and the last
// share, dropped here with the lock held, releases the object at once.
TEST_F(PySharedTest, LastCopyDroppedWithTheLockReleasesTheObjectAtOnce) {
    PyObject* object = PyList_New(0);
    ASSERT_NE(object, nullptr);
    const Py_ssize_t before = Py_REFCNT(object);
    PyShared shared = PyShared::borrow(object);
    std::vector<std::vector<PyShared>> copies(4);
    for (auto& per_thread : copies) per_thread.assign(1000, shared);
    Py_BEGIN_ALLOW_THREADS
    std::vector<std::thread> threads;
    for (auto& per_thread : copies) threads.emplace_back([&per_thread] { per_thread.clear(); });
    for (std::thread& thread : threads) thread.join();
    Py_END_ALLOW_THREADS
    EXPECT_EQ(Py_REFCNT(object), before + 1);
    shared = PyShared();
    EXPECT_EQ(Py_REFCNT(object), before) << "the last share was dropped with the lock held";
    Py_DECREF(object);
}

}  // namespace
}  // namespace quillmarsh
