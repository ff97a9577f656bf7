/*
 * Carries failures between C++ exceptions and the Python error state. raise sets a Python
 * exception and throws a marker that holds no data; set_python_error_from_current_exception maps
 * whatever was thrown back to a Python exception at the edge. Internal failures and unexpected
 * standard exceptions are also written to stderr.
 */
#include <cstdio>
#include <new>

#include "errors.h"

namespace quillmarsh {
namespace {

constexpr const char* GENERIC_FAILURE_TEXT = "internal failure in Quillmarsh";

void report_internal_failure(const InternalFailure& failure) noexcept {
    const std::source_location& where = failure.where();
    std::fprintf(stderr, "Quillmarsh internal failure at %s:%u (%s): %s\n", where.file_name(),
                 static_cast<unsigned>(where.line()), where.function_name(), failure.what());
}

void set_internal_failure(const char* message) noexcept {
    PyObject* type = internal_failure_type();
    if (type == nullptr) return;  // creating the type failed and set its own error
    PyErr_SetString(type, (message != nullptr && *message != '\0') ? message : GENERIC_FAILURE_TEXT);
}

// Sets `type` with the whole of `message`: a name or type name quoted in it
// may hold NUL characters or lone surrogates (kept by message_text).
void set_error(PyObject* type, const std::string& message) noexcept {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogatepass");
    if (text == nullptr) return;  // the decoding error stays set
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

}  // namespace

void raise(PyObject* type, const std::string& message) {
    set_error(type, message);
    throw PythonErrorSet{};
}

PyObject* internal_failure_type() {
    // Created on the first call and then shared. Deriving from BaseException keeps it from being
    // caught by a plain "except Exception".
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "Quillmarsh.InternalFailure",
        "A broken internal invariant of Quillmarsh; the structure involved refuses further work.",
        PyExc_BaseException, nullptr);
    return type;
}

void set_python_error_from_current_exception() noexcept {
    try {
        // Rethrowing lets the handlers below choose by type; with no exception in flight it would
        // terminate the program. std::bad_alloc must come before its base std::exception, or it
        // would not reach PyErr_NoMemory.
        throw;
    } catch (const PythonErrorSet&) {
        // The marker promises that an error is already set. If none is, one is supplied here,
        // because a callable must not report failure to the interpreter without an exception.
        if (!PyErr_Occurred()) set_internal_failure("an error was reported without an exception");
    } catch (const PendingPythonError& pending) {
        set_error(pending.type, pending.message);
    } catch (const InternalFailure& failure) {
        report_internal_failure(failure);
        set_internal_failure(failure.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Quillmarsh internal failure: %s\n", e.what());
        set_internal_failure(e.what());
    } catch (...) {
        set_internal_failure(GENERIC_FAILURE_TEXT);
    }
}

}  // namespace quillmarsh
