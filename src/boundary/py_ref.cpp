#include "py_ref.h"

#include <mutex>
#include <vector>

namespace quillmarsh {
namespace {

std::mutex DEFERRED_MUTEX;
std::vector<PyObject*> DEFERRED;
std::atomic<bool> HAS_DEFERRED{false};

}  // namespace

void release_python_reference(PyObject* o) noexcept {
    if (o == nullptr) return;
    if (LockDepth::held == 0 && DeallocDepth::current <= DeallocDepth::QUEUE_BEYOND && PyGILState_Check()) {
        Py_DECREF(o);
        return;
    }
    std::lock_guard lock(DEFERRED_MUTEX);
    DEFERRED.push_back(o);
    HAS_DEFERRED.store(true, std::memory_order_release);
}

void drain_deferred_releases() noexcept {
    if (LockDepth::held != 0 || DeallocDepth::current != 0) return;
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
