#include "py_ref.h"

#include <mutex>
#include <vector>

namespace quillmarsh {
namespace {

std::mutex DEFERRED_MUTEX;
std::vector<PyObject*> DEFERRED;
std::atomic<bool> HAS_DEFERRED{false};

// Chunks of 4096 cells (64 KiB, below glibc's mmap threshold). Each chunk's
// first cell links to the previous chunk, so every chunk stays reachable from
// CHUNKS; the taking side carves cells from the newest one.
constexpr std::size_t CHUNK_CELLS = 4096;

struct ChunkLink {
    ChunkLink* previous;
};

ChunkLink* CHUNKS = nullptr;                 // guarded by the interpreter lock
std::byte* FRESH = nullptr;                  // next uncarved cell of the newest chunk
std::byte* FRESH_END = nullptr;
std::atomic<void*> RETURNED{nullptr};        // cells given back, a lock-free stack

}  // namespace

void* BoxPool::take_slow() {
    // Cells given back since the last refill, all at once: taking the whole
    // stack is immune to the reuse races of popping one cell at a time.
    if (void* returned = RETURNED.exchange(nullptr, std::memory_order_acquire)) {
        auto* cell = static_cast<FreeCell*>(returned);
        unpoison(cell);
        free_ = cell->next;
        return cell;
    }
    if (FRESH == FRESH_END) {
        auto* chunk = static_cast<std::byte*>(::operator new(CHUNK_CELLS * CELL_SIZE));
        CHUNKS = new (chunk) ChunkLink{CHUNKS};
        FRESH = chunk + CELL_SIZE;
        FRESH_END = chunk + CHUNK_CELLS * CELL_SIZE;
    }
    void* cell = FRESH;
    FRESH += CELL_SIZE;
    return cell;
}

void BoxPool::give_back(void* cell) noexcept {
    auto* freed = static_cast<FreeCell*>(cell);
    poison(freed);
    void* head = RETURNED.load(std::memory_order_relaxed);
    do {
        freed->next = static_cast<FreeCell*>(head);
    } while (!RETURNED.compare_exchange_weak(head, freed, std::memory_order_release, std::memory_order_relaxed));
}

namespace {

// A thread holds the interpreter lock exactly when it has an attached thread
// state; reading that is cheaper than PyGILState_Check, which also answers
// yes for every thread once its checks are turned off.
bool holds_interpreter_lock() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

void queue_release(PyObject* o) {
    std::lock_guard lock(DEFERRED_MUTEX);
    DEFERRED.push_back(o);
    HAS_DEFERRED.store(true, std::memory_order_release);
}

bool may_release_in_place() noexcept {
    const ThreadDepths& depths = thread_depths();
    return depths.locks_held == 0 && depths.deallocations <= ThreadDepths::QUEUE_BEYOND;
}

void release_reference(PyObject* o, bool holding_lock) noexcept {
    if (o == nullptr) return;
    if (holding_lock && may_release_in_place()) {
        Py_DECREF(o);
    } else {
        queue_release(o);
    }
}

}  // namespace

// The cell goes back first: releasing the reference may run finalizers that
// take cells of their own.
void release_box_holding_lock(PyObject* o, void* cell) noexcept {
    BoxPool::give_back_holding_lock(cell);
    release_reference(o, true);
}

void release_box(PyObject* o, void* cell) noexcept {
    if (holds_interpreter_lock()) return release_box_holding_lock(o, cell);
    BoxPool::give_back(cell);
    release_reference(o, false);
}

void release_holding_lock(PyObject* o) noexcept { release_reference(o, true); }

void drain_deferred_releases() noexcept {
    const ThreadDepths& depths = thread_depths();
    if (depths.locks_held != 0 || depths.deallocations != 0) return;
    // Releasing may free objects that queue further releases; loop until none are left.
    while (HAS_DEFERRED.load(std::memory_order_acquire)) {
        std::vector<PyObject*> pending;
        {
            std::lock_guard lock(DEFERRED_MUTEX);
            pending.swap(DEFERRED);
            HAS_DEFERRED.store(false, std::memory_order_release);
        }
        for (PyObject* o : pending) Py_DECREF(o);
    }
}

}  // namespace quillmarsh
