// Failures on their way to Python.
//
// Native code reports failures by throwing; the call guard at the edge of every
// Python-visible callable catches them and sets the matching Python exception:
//   PythonErrorSet      a C API call failed and left its exception set
//   PendingPythonError  an exception to raise once the interpreter lock is back
//   InternalFailure     a broken invariant: the module's internal-failure type
//   std::bad_alloc      MemoryError
// No C++ exception ever crosses into the interpreter.
#pragma once

#include <Python.h>

#include <string>

#include "internal_failure.h"
#include "py_ref.h"

namespace quillmarsh {

struct PythonErrorSet {};

struct PendingPythonError {
    PyObject* type;  // a borrowed, immortal exception type such as PyExc_RuntimeError
    std::string message;
};

// Throws PythonErrorSet; for use right after a C API call reported failure.
[[noreturn]] inline void throw_python_error() { throw PythonErrorSet{}; }

// Sets `type` with `message` and throws PythonErrorSet.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// Returns `o`, or throws PythonErrorSet when it is null (a failed C API call).
inline PyObject* checked(PyObject* o) {
    if (o == nullptr) throw_python_error();
    return o;
}
inline PyRef checked_new(PyObject* o) { return PyRef::steal(checked(o)); }

// The process-wide internal-failure exception type (derived from BaseException).
PyObject* internal_failure_type();

// Sets the Python exception for the exception being handled. Call from a catch block.
void set_python_error_from_current_exception() noexcept;

// Runs `body` and converts anything it throws into a set Python exception.
// `body` returns a PyRef; the result is a new reference, or null on failure.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
    PyObject* result = nullptr;
    try {
        result = body().release();
    } catch (...) {
        set_python_error_from_current_exception();
    }
    drain_deferred_releases();
    return result;
}

// As `guarded`, for slots that return 0 on success and -1 on failure.
template <typename Body>
int guarded_status(Body&& body) noexcept {
    int status = -1;
    try {
        body();
        status = 0;
    } catch (...) {
        set_python_error_from_current_exception();
    }
    drain_deferred_releases();
    return status;
}

// Releases the interpreter lock for its lifetime.
class WithoutGil {
public:
    WithoutGil() noexcept : state_(PyEval_SaveThread()) {}
    ~WithoutGil() { PyEval_RestoreThread(state_); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

// `None` as a new reference.
inline PyRef none() { return PyRef::borrow(Py_None); }

}  // namespace quillmarsh
