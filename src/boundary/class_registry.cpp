/*
 * Creates Python classes on demand from their specs and provides helpers for allocating instances
 * and refusing construction. A created type is cached in its LazyClass; a failed attempt caches
 * nothing, so the next call tries again.
 */
#include "class_registry.h"

#include <cstring>
#include <string>

#include "errors.h"

namespace quillmarsh {

PyTypeObject* LazyClass::create() {
    if (type_ != nullptr) return type_;
    PyObject* created = PyType_FromSpec(spec_);
    if (created == nullptr) {
        // The original error is taken out first, so that the RuntimeError is built with no
        // exception set and can then carry it as its cause.
        PyObject* cause = PyErr_GetRaisedException();
        std::string message = std::string("An error occurred while initializing class ") + name_;
        PyObject* error = PyObject_CallFunction(PyExc_RuntimeError, "s", message.c_str());
        if (error != nullptr) {
            PyException_SetCause(error, cause);  // steals `cause`
            PyErr_SetRaisedException(error);
        } else {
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

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    // Only the part after the last dot is shown: "pkg.Tree" is reported as "Tree".
    const char* dot = std::strrchr(type->tp_name, '.');
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", dot != nullptr ? dot + 1 : type->tp_name);
    return nullptr;
}

}  // namespace quillmarsh
