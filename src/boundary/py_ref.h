// Handles for Python references.
//
// `PyRef` owns exactly one strong reference and is used only while the
// interpreter lock is held. Its named constructors make every call site say
// whether it steals a new reference or borrows one.
//
// `PyShared` is the handle that native structures keep: copies share one
// small box with an atomic count, so a handle can be copied and dropped on any
// thread, also while the interpreter lock is released. The Python reference
// in the box is released when the last copy goes: at once when this thread
// holds the interpreter lock and no index lock, otherwise it is queued and
// released the next time a call leaves the module. That keeps object
// finalizers (which run arbitrary Python code) away from index locks.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define QUILLMARSH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMARSH_ASAN 1
#endif
#endif
#ifdef QUILLMARSH_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace quillmarsh {

class PyRef {
public:
    PyRef() noexcept = default;
    static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
    static PyRef borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return PyRef(o);
    }
    PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(obj_);
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(obj_); }

    PyObject* get() const noexcept { return obj_; }
    // Hands the reference back to the interpreter.
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit PyRef(PyObject* o) noexcept : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// The last share of a box has gone: gives its cell back to the pool and
// releases its strong reference (may be null) now if that is safe on this
// thread, or queues it.
void release_box(PyObject* o, void* cell) noexcept;
// As release_box, for a caller that holds the interpreter lock, which then
// need not be asked for (a thread-local read inside the interpreter).
void release_box_holding_lock(PyObject* o, void* cell) noexcept;
// Releases one strong reference (may be null), with the interpreter lock held:
// at once, or queued while this thread holds an index lock or is deep in
// nested deallocations, as the last share of a box would be.
void release_holding_lock(PyObject* o) noexcept;
// Releases every queued reference. Requires the interpreter lock.
void drain_deferred_releases() noexcept;

// What this thread is in the middle of. Both counts live in one thread-local
// block: in a shared library each thread-local variable is found through a
// call into the dynamic loader, and the release path reads both.
struct ThreadDepths {
    // The index locks this thread holds; while any is held, Python
    // references are never released in place.
    int locks_held = 0;
    // Nested deallocations of the module's objects. Deep chains of objects
    // held in each other's attributes would otherwise free each other
    // recursively and overflow the native stack; past QUEUE_BEYOND the
    // releases are queued and the outermost deallocation releases them in a loop.
    int deallocations = 0;
    static constexpr int QUEUE_BEYOND = 64;
};

inline ThreadDepths& thread_depths() noexcept {
    static thread_local ThreadDepths depths;
    return depths;
}

class DeallocScope {
public:
    DeallocScope() noexcept { ++thread_depths().deallocations; }
    ~DeallocScope() { --thread_depths().deallocations; }
    DeallocScope(const DeallocScope&) = delete;
    DeallocScope& operator=(const DeallocScope&) = delete;
};

// The cells that PyShared boxes live in. A box is 16 bytes, but a heap block
// of that size costs 32 with glibc, and every attribute value of every object
// and every stored item holds a box; the pool hands out cells carved from
// large chunks instead. Cells are taken only with the interpreter lock held,
// which serialises taking without a lock of its own. A cell given back with
// the interpreter lock held goes straight onto the taking side's list; from
// other threads cells come back onto a lock-free stack, from which the taking
// side takes them all at once when its own list runs dry. Chunks are never
// freed: released cells are reused, and the chunks stay reachable from the
// pool for leak checkers.
class BoxPool {
public:
    static constexpr std::size_t CELL_SIZE = 16;

    // An uninitialised cell. Requires the interpreter lock.
    static void* take() {
        if (FreeCell* cell = free_) {
            unpoison(cell);
            free_ = cell->next;
            return cell;
        }
        return take_slow();
    }
    // Returns a cell; any thread, with or without the interpreter lock.
    static void give_back(void* cell) noexcept;
    // Returns a cell straight to the taking side's list. Requires the interpreter lock.
    static void give_back_holding_lock(void* cell) noexcept {
        auto* freed = static_cast<FreeCell*>(cell);
        freed->next = free_;
        poison(freed);
        free_ = freed;
    }

private:
    struct FreeCell {
        FreeCell* next;
    };
    static void* take_slow();
    // Under AddressSanitizer a returned cell's object pointer is poisoned, so
    // reading a box after its last share has gone is reported.
    static void unpoison([[maybe_unused]] void* cell) noexcept {
#ifdef QUILLMARSH_ASAN
        ASAN_UNPOISON_MEMORY_REGION(cell, CELL_SIZE);
#endif
    }
    static void poison([[maybe_unused]] void* cell) noexcept {
#ifdef QUILLMARSH_ASAN
        ASAN_POISON_MEMORY_REGION(static_cast<char*>(cell) + sizeof(FreeCell), CELL_SIZE - sizeof(FreeCell));
#endif
    }

    static inline FreeCell* free_ = nullptr;  // guarded by the interpreter lock
};

class PyShared {
public:
    PyShared() noexcept = default;
    // Takes over one strong reference. Requires the interpreter lock.
    static PyShared steal(PyObject* o) { return PyShared(new (BoxPool::take()) Box{{1}, o}); }
    static PyShared borrow(PyObject* o) {
        Py_INCREF(o);
        return steal(o);
    }
    PyShared(const PyShared& other) noexcept : box_(other.box_) { retain(); }
    PyShared(PyShared&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
    PyShared& operator=(const PyShared& other) noexcept {
        if (box_ != other.box_) {
            drop();
            box_ = other.box_;
            retain();
        }
        return *this;
    }
    PyShared& operator=(PyShared&& other) noexcept {
        if (this != &other) {
            drop();
            box_ = std::exchange(other.box_, nullptr);
        }
        return *this;
    }
    ~PyShared() { drop(); }
    // Drops this handle as the destructor would. Requires the interpreter lock.
    void reset_holding_lock() noexcept {
        if (box_ != nullptr && is_last_share()) release_box_holding_lock(box_->obj, box_);
        box_ = nullptr;
    }

    PyObject* get() const noexcept { return box_ != nullptr ? box_->obj : nullptr; }
    // Starts loading the box into the cache, ahead of a copy or a get().
    void prefetch() const noexcept { __builtin_prefetch(box_, 1); }
    // A new strong reference. Requires the interpreter lock.
    PyRef new_ref() const noexcept { return PyRef::borrow(get()); }
    explicit operator bool() const noexcept { return box_ != nullptr; }

private:
    struct Box {
        std::atomic<std::uint32_t> shares;
        PyObject* obj;
    };
    static_assert(sizeof(Box) == BoxPool::CELL_SIZE && alignof(Box) <= BoxPool::CELL_SIZE);
    static_assert(std::is_trivially_destructible_v<Box>);
    explicit PyShared(Box* b) noexcept : box_(b) {}
    void retain() noexcept {
        if (box_ != nullptr) box_->shares.fetch_add(1, std::memory_order_relaxed);
    }
    void drop() noexcept {
        if (box_ != nullptr && is_last_share()) release_box(box_->obj, box_);
        box_ = nullptr;
    }
    // Takes this handle's share away and says whether it was the last one. A
    // sole owner needs no read-modify-write: copying needs a handle, and this
    // is the only one, so no other thread can raise the count meanwhile; the
    // acquire load still orders every earlier drop before the release.
    bool is_last_share() const noexcept {
        return box_->shares.load(std::memory_order_acquire) == 1 ||
               box_->shares.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }

    Box* box_ = nullptr;
};

}  // namespace quillmarsh
