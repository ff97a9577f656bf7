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
// A connective keeps the copies as its children.
QueryExpr query_argument(PyObject* o);

// The expression of a `query` argument, read in place under shared access for
// as long as this lives. Expressions never change after construction and the
// caller's argument keeps the object alive for the whole call, so evaluating
// this reads what a copy would hold, without copying it on every query.
class BorrowedQuery {
public:
    explicit BorrowedQuery(PyQueryExprObject* o) : access_(o->access), expr_(&o->expr) {}
    const QueryExpr& operator*() const { return *expr_; }

private:
    UncountedSharedAccess access_;
    const QueryExpr* expr_;
};
// As query_argument, without the copy.
BorrowedQuery borrowed_query_argument(PyObject* o);

}  // namespace quillmarsh
