// The Python class `PyQueryExpr`: one immutable QueryExpr per instance, built
// only by the eleven static constructors.
#pragma once

#include <Python.h>

#include "access.h"
#include "query.h"

namespace quillmarsh {

struct PyQueryExprObject {
    PyObject_HEAD
    AccessCounter access;
    QueryExpr expr;
};

PyTypeObject* create_py_query_expr_class();

// Converts a `query`/`exprs` argument: a deep copy of the expression of a
// PyQueryExpr, taken under shared access; the wrong-type TypeError otherwise.
QueryExpr query_argument(PyObject* o);

}  // namespace quillmarsh
