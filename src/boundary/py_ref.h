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
#include <cstdint>
#include <utility>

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

// Releases one strong reference now if that is safe on this thread, or queues it.
void release_python_reference(PyObject* o) noexcept;
// Releases every queued reference. Requires the interpreter lock.
void drain_deferred_releases() noexcept;

// Counts the index locks this thread holds; while any is held, Python
// references are never released in place.
struct LockDepth {
    static inline thread_local int held = 0;
};

// Counts nested deallocations of the module's objects on this thread. Deep
// chains of objects held in each other's attributes would otherwise free each
// other recursively and overflow the native stack; past a small depth the
// releases are queued and the outermost deallocation releases them in a loop.
struct DeallocDepth {
    static constexpr int QUEUE_BEYOND = 64;
    static inline thread_local int current = 0;
};

class DeallocScope {
public:
    DeallocScope() noexcept { ++DeallocDepth::current; }
    ~DeallocScope() { --DeallocDepth::current; }
    DeallocScope(const DeallocScope&) = delete;
    DeallocScope& operator=(const DeallocScope&) = delete;
};

class PyShared {
public:
    PyShared() noexcept = default;
    // Takes over one strong reference. Requires the interpreter lock.
    static PyShared steal(PyObject* o) { return PyShared(new Box{{1}, o}); }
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

    PyObject* get() const noexcept { return box_ != nullptr ? box_->obj : nullptr; }
    // A new strong reference. Requires the interpreter lock.
    PyRef new_ref() const noexcept { return PyRef::borrow(get()); }
    explicit operator bool() const noexcept { return box_ != nullptr; }

private:
    struct Box {
        std::atomic<std::uint32_t> shares;
        PyObject* obj;
    };
    explicit PyShared(Box* b) noexcept : box_(b) {}
    void retain() noexcept {
        if (box_ != nullptr) box_->shares.fetch_add(1, std::memory_order_relaxed);
    }
    void drop() noexcept {
        if (box_ != nullptr && box_->shares.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            release_python_reference(box_->obj);
            delete box_;
        }
        box_ = nullptr;
    }

    Box* box_ = nullptr;
};

}  // namespace quillmarsh
