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

}  // namespace

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw PythonErrorSet{};
}

PyObject* internal_failure_type() {
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "Quillmarsh.InternalFailure",
        "A broken internal invariant of Quillmarsh; the structure involved refuses further work.",
        PyExc_BaseException, nullptr);
    return type;
}

void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const PythonErrorSet&) {
        if (!PyErr_Occurred()) set_internal_failure("an error was reported without an exception");
    } catch (const PendingPythonError& pending) {
        PyErr_SetString(pending.type, pending.message.c_str());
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
