// Waiting for an index lock without holding the interpreter lock.
//
// A thread may hold an index lock and then need the interpreter lock (to
// build a result list, or simply to return to Python). That is only safe if
// no thread ever waits for an index lock while it holds the interpreter lock.
// So every acquisition first tries the lock; only when it has to wait does it
// release the interpreter lock (if this thread holds it) for the duration of
// the wait, taking it back once the index lock is held. Uncontended
// acquisitions cost no interpreter-lock round trip, and short operations such
// as an assignment never hand the interpreter lock to another thread.
#pragma once

#include <Python.h>

namespace quillmarsh {

// Acquires `lock` (anything with try_lock()/lock()) as described above.
template <typename Lock>
void lock_without_blocking_python(Lock& lock) {
    if (lock.try_lock()) return;
    if (PyGILState_Check()) {
        PyThreadState* state = PyEval_SaveThread();
        lock.lock();
        PyEval_RestoreThread(state);
    } else {
        lock.lock();
    }
}

// A shared-mode view of a shared mutex, for lock_without_blocking_python.
template <typename SharedMutex>
struct SharedMode {
    SharedMutex& mutex;
    bool try_lock() { return mutex.try_lock_shared(); }
    void lock() { mutex.lock_shared(); }
};

}  // namespace quillmarsh
