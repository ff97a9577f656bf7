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

// The memory of freed instances of one of the module's non-subclassable
// classes, kept for the next instance. Query expressions and views are made
// and dropped by the thousand, one per condition and one per query, and a
// kept block spares the allocator and the zeroing of a fresh one. Guarded by
// the interpreter lock, which every allocation and deallocation of a Python
// object holds; the module runs in one interpreter only, whose allocator
// every kept block comes from.
class InstanceCache {
public:
    // A new instance of `type` with only its object header set: the caller
    // constructs every field. Throws PythonErrorSet when memory runs out.
    PyObject* take(PyTypeObject* type);
    // Takes the memory of an instance whose fields are destroyed, or frees it
    // when the cache is full. The caller still releases the type reference.
    void give_back(PyObject* o);

private:
    static constexpr int CAPACITY = 32;
    PyObject* kept_[CAPACITY] = {};
    int count_ = 0;
};

// The tp_new of classes that Python code cannot construct: raises
// TypeError "No constructor defined for <class name>".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

}  // namespace quillmarsh
