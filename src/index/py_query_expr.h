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

// The expression of a `query`/`exprs` argument, read in place under shared
// access for as long as this lives. Expressions never change after
// construction and the caller's argument keeps the object alive for the whole
// call, so nothing is copied on any query.
class BorrowedQuery {
public:
    explicit BorrowedQuery(PyQueryExprObject* o) : access_(o->access), expr_(&o->expr) {}
    const QueryExpr& operator*() const { return *expr_; }

private:
    UncountedSharedAccess access_;
    const QueryExpr* expr_;
};
// The wrong-type TypeError when `o` is not a PyQueryExpr.
BorrowedQuery borrowed_query_argument(PyObject* o);

}  // namespace quillmarsh
