// The module's entry point.
//
// Single-phase initialisation: the module object is created once per process
// and kept in a cell, so a second import (after removing the module from
// sys.modules) returns the very same object. Only the interpreter that
// imported the module first may use it: the native structures hold Python
// objects of that interpreter.
#include <Python.h>

#include <atomic>
#include <string>

#include "arguments.h"
#include "filtered_index.h"
#include "index.h"
#include "indexable.h"
#include "py_query_expr.h"
#include "verify.h"

namespace quillmarsh {
namespace {

// -1 means that no interpreter has claimed the module yet. initialise stores the first importer's
// id here, and nothing resets it, even when that import fails later.
std::atomic<std::int64_t> INTERPRETER_ID{-1};
// Null until one import has run to its end; from then on it owns a reference that is not released.
PyObject* MODULE_CELL = nullptr;

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "Quillmarsh",
    "A compiled extension module: fast, thread-safe in-memory indexes over Python objects.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

constexpr CallDescription SUM_AS_STRING{nullptr, "sum_as_string", {"a", "b"}, 2};

// An int is used as it is and anything else must offer __index__, so a float is refused rather
// than truncated. Negative numbers already fail in the conversion to unsigned long long, before
// the 32-bit range check.
std::uint32_t unsigned_32_argument(const char* name, PyObject* o) {
    unsigned long long wide = convert_argument(name, [&] {
        PyRef index = PyLong_Check(o) ? PyRef::borrow(o) : checked_new(PyNumber_Index(o));
        unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
        // The error marker is also the valid result for 2**64 - 1, so only a pending Python error
        // tells them apart. That value passes here and is refused by the range check below.
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
        return v;
    });
    if (wide > UINT32_MAX) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<std::uint32_t>(wide);
}

PyObject* sum_as_string(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        ParsedCall call = parse(SUM_AS_STRING, args, nargs, kwnames);
        std::uint32_t a = unsigned_32_argument("a", call[0]);
        std::uint32_t b = unsigned_32_argument("b", call[1]);
        // The sum wraps modulo 2**32: 4294967295 and 2 give "1".
        std::string text = std::to_string(static_cast<std::uint32_t>(a + b));
        return checked_new(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

// The function takes four parameters where PyCFunction has two, hence the casts. The flags tell
// the interpreter which signature to call, so they must change together with it. The docstring's
// first line, up to the "--" marker, supplies the signature that Python's introspection shows.
PyMethodDef SUM_AS_STRING_DEF = {
    "sum_as_string", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(sum_as_string)),
    METH_FASTCALL | METH_KEYWORDS,
    "sum_as_string(a, b)\n--\n\nFormats the sum of two numbers as string."};

void add_class(PyObject* module, PyTypeObject* type, const char* name) {
    if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) < 0) throw_python_error();
}

#ifdef QUILLMARSH_TEST_HOOKS
// Test builds only: move the object id counter, so tests can reach the 32-bit wrap.
PyObject* set_next_id(PyObject*, PyObject* arg) {
    return guarded([&] {
        unsigned long long next = PyLong_AsUnsignedLongLong(arg);
        if (PyErr_Occurred()) throw_python_error();
        set_next_indexable_id(next);
        return none();
    });
}
PyMethodDef SET_NEXT_ID_DEF = {"_set_next_id", set_next_id, METH_O, nullptr};

// Test builds only: structural checks of an Index (raises the internal-failure exception).
PyObject* verify(PyObject*, PyObject* arg) {
    return guarded([&] {
        verify_core(index_core_of(arg));
        return none();
    });
}
PyMethodDef VERIFY_DEF = {"_verify", verify, METH_O, nullptr};
#endif

void run_module_body(PyObject* module) {
    // The function object keeps a pointer to its PyMethodDef, so the definition must have static
    // storage. PyModule_AddObjectRef takes a reference of its own, and `sum` still releases this
    // one.
    PyRef sum = checked_new(PyCFunction_NewEx(&SUM_AS_STRING_DEF, module, nullptr));
    if (PyModule_AddObjectRef(module, "sum_as_string", sum.get()) < 0) throw_python_error();
    add_class(module, create_index_class(), "Index");
    add_class(module, create_indexable_class(), "Indexable");
    add_class(module, create_filtered_index_class(), "FilteredIndex");
    add_class(module, create_py_query_expr_class(), "PyQueryExpr");
#ifdef QUILLMARSH_TEST_HOOKS
    for (PyMethodDef* hook : {&SET_NEXT_ID_DEF, &VERIFY_DEF}) {
        PyRef function = checked_new(PyCFunction_NewEx(hook, module, nullptr));
        if (PyModule_AddObjectRef(module, hook->ml_name, function.get()) < 0) throw_python_error();
    }
#endif
}

PyRef initialise() {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) throw_python_error();
    std::int64_t expected = -1;
    // A failed exchange loads the stored id into `expected`. If interpreter 0 came first, its next
    // import fails the exchange but finds 0 equal to its own id and goes on, while interpreter 1
    // sees 0 and gets the ImportError.
    if (!INTERPRETER_ID.compare_exchange_strong(expected, id) && expected != id) {
        raise(PyExc_ImportError, "Quillmarsh does not support sub-interpreters: it was imported by another interpreter first");
    }
    if (MODULE_CELL != nullptr) return PyRef::borrow(MODULE_CELL);
    PyRef module = checked_new(PyModule_Create2(&MODULE_DEF, PYTHON_API_VERSION));
    run_module_body(module.get());
    // Set only after the body has succeeded, so a failed import leaves the cell null and the next
    // one builds a new module instead of returning a half-filled one. The extra reference belongs
    // to the cell; the other goes to the caller.
    MODULE_CELL = Py_NewRef(module.get());
    return module;
}

}  // namespace
}  // namespace quillmarsh

PyMODINIT_FUNC PyInit_Quillmarsh() { return quillmarsh::guarded(quillmarsh::initialise); }
