/*
 * Builds the module's Python classes on demand and supplies memory for their instances. A class is
 * made from its spec once and its pointer kept; a failed attempt stores nothing, so the next call
 * tries again. Instance memory comes from the type's allocator or from a last-in, first-out stack
 * of freed blocks.
 */
#include "class_registry.h"

#include <cstring>
#include <string>

#include "errors.h"
#include "py_ref.h"

namespace quillmarsh {

PyTypeObject* LazyClass::create() {
    if (type_ != nullptr) return type_;
    PyObject* created = PyType_FromSpec(spec_);
    if (created == nullptr) {
        // Taking the exception clears the error indicator before the RuntimeError is built, and
        // leaves this function owning the cause.
        PyObject* cause = PyErr_GetRaisedException();
        std::string message = std::string("An error occurred while initializing class ") + name_;
        PyObject* error = PyObject_CallFunction(PyExc_RuntimeError, "s", message.c_str());
        if (error != nullptr) {
            PyException_SetCause(error, cause);  // steals `cause`
            PyErr_SetRaisedException(error);
        } else {
            // The error from building the RuntimeError stays set instead.
            Py_XDECREF(cause);
        }
        throw_python_error();
    }
    type_ = reinterpret_cast<PyTypeObject*>(created);
    return type_;
}

PyTypeObject* LazyClass::get() {
    if (type_ != nullptr) return type_;
    try {
        return create();
    } catch (const PythonErrorSet&) {
        PyErr_Clear();
        fail(std::string("failed to create type object for ") + name_);
    }
}

PyObject* allocate_instance(PyTypeObject* type) {
    return checked(type->tp_alloc(type, 0));
}

PyObject* InstanceCache::take(PyTypeObject* type) {
    if (count_ == 0) return allocate_instance(type);
    PyObject* o = kept_[--count_];
#ifdef QUILLMARSH_ASAN
    ASAN_UNPOISON_MEMORY_REGION(o, static_cast<std::size_t>(type->tp_basicsize));
#endif
    // Rewrites only the header, so the fields still hold the previous instance's bytes.
    return PyObject_Init(o, type);
}

void InstanceCache::give_back(PyObject* o) {
    if (count_ == CAPACITY) {
        // Py_TYPE needs the header intact, so the caller drops its type reference only afterwards.
        Py_TYPE(o)->tp_free(o);
        return;
    }
#ifdef QUILLMARSH_ASAN
    // A kept block read through a stale reference is reported as a use after free.
    ASAN_POISON_MEMORY_REGION(o, static_cast<std::size_t>(Py_TYPE(o)->tp_basicsize));
#endif
    kept_[count_++] = o;
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    // A tp_name of "pkg.View" gives "View".
    const char* dot = std::strrchr(type->tp_name, '.');
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", dot != nullptr ? dot + 1 : type->tp_name);
    return nullptr;
}

}  // namespace quillmarsh
