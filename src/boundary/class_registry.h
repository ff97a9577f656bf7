// Lazily created classes.
//
// Each class of the module is described by one PyType_Spec and created on
// first use (the import is the first use), then cached for the process.
#pragma once

#include <Python.h>

namespace quillmarsh {

class LazyClass {
public:
    constexpr LazyClass(PyType_Spec* spec, const char* name) : spec_(spec), name_(name) {}

    // Creates the class on first use. On failure a Python exception is set:
    // RuntimeError "An error occurred while initializing class <name>", whose
    // cause is the underlying error; throws PythonErrorSet.
    PyTypeObject* create();
    // The class for a call that needs it: an internal failure
    // "failed to create type object for <name>" when it cannot be created.
    PyTypeObject* get();
    const char* name() const { return name_; }

private:
    PyType_Spec* spec_;
    const char* name_;
    PyTypeObject* type_ = nullptr;
};

// Allocates a new instance of `type` (for the module's own non-subclassable classes).
PyObject* allocate_instance(PyTypeObject* type);

// The tp_new of classes that Python code cannot construct: raises
// TypeError "No constructor defined for <class name>".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace quillmarsh
