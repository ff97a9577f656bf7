// Query expressions and their evaluation.
//
// A QueryExpr is an immutable tree: comparison leaves on an attribute path
// (Eq, Ne, Gt, Ge, Lt, Le, Bt, In) and the connectives Not, And, Or. A
// connective holds its sub-expressions' own PyQueryExpr instances instead of
// copies of them, so building one costs a reference per child however deep
// the children are. Trees are built and destroyed with the interpreter lock
// held; evaluation only reads them and can run with the lock released, while
// the caller's reference keeps the whole tree alive. Nesting is limited to
// MAX_QUERY_DEPTH levels at construction, which bounds every recursive walk
// (text form, evaluation) well inside the native stack; destruction goes
// through the instances' deallocation, which queues deep chains.
//
// Evaluation turns a tree into a new bitmap of ids, relative to a candidate
// set: Not complements against it, And starts from it and narrows it as it
// goes (stopping at the first empty intersection), ranges and In are
// restricted to it, while Eq and dotted paths are not. A dotted path a.b
// evaluates b in the nested index of attribute a and maps the matching nested
// objects back to the ids of the objects recorded as referring to them.
// Evaluation takes read locks only and never calls into the interpreter.
#pragma once

#include <absl/container/inlined_vector.h>

#include <string>
#include <utility>
#include <vector>

#include "bitmap.h"
#include "index.h"
#include "long_work.h"
#include "small_string.h"
#include "value.h"

namespace quillmarsh {

// A leaf's values: inline for the one or two of a comparison or range, so
// that building and copying an expression allocates for none of them.
using QueryValues = absl::InlinedVector<PyValue, 2>;

struct QueryExpr;

// A sub-expression: the expression of another PyQueryExpr instance, held by a
// strong reference to that instance. Needs the interpreter lock to be made
// and dropped, not to be read.
class SubExpr {
public:
    // Borrows `owner`, whose expression `expr` is.
    SubExpr(PyObject* owner, const QueryExpr& expr) noexcept : owner_(owner), expr_(&expr) { Py_INCREF(owner); }
    SubExpr(SubExpr&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), expr_(std::exchange(other.expr_, nullptr)) {}
    SubExpr& operator=(SubExpr&& other) noexcept {
        std::swap(owner_, other.owner_);
        std::swap(expr_, other.expr_);
        return *this;
    }
    SubExpr(const SubExpr&) = delete;
    SubExpr& operator=(const SubExpr&) = delete;
    ~SubExpr() { release_holding_lock(owner_); }

    const QueryExpr& operator*() const noexcept { return *expr_; }
    const QueryExpr* operator->() const noexcept { return expr_; }

private:
    PyObject* owner_;
    const QueryExpr* expr_;
};

// Inline for the one child of Not and the two of the usual And and Or.
using SubExprs = absl::InlinedVector<SubExpr, 2>;

struct QueryExpr {
    enum class Kind { Eq, Ne, Gt, Ge, Lt, Le, Bt, In, Not, And, Or };
    static constexpr int MAX_QUERY_DEPTH = 1000;

    Kind kind = Kind::And;
    SmallString attr;               // leaves only
    QueryValues values;             // Eq..Le: [value]; Bt: [lower, upper]; In: the list
    SubExprs children;              // Not: [sub-expression]; And, Or: the list
    int depth = 1;                  // 1 for a leaf; 1 + the deepest child otherwise

    static QueryExpr leaf(Kind kind, SmallString attr, QueryValues values);
    // Raises RecursionError when the result would nest deeper than MAX_QUERY_DEPTH.
    static QueryExpr connective(Kind kind, SubExprs children);

    bool is_leaf() const { return kind <= Kind::In; }
    // "And([Eq(\"age\", PyValue { … }), Not(In(\"tag\", []))])"
    std::string debug_text() const;
};

// Evaluates `expr` against `map` (read-locked by the caller) relative to `candidates`.
Bitmap evaluate(const QueryExpr& expr, const AttributeTable& map, const Bitmap& candidates);

struct QueryResult {
    SharedAttributeMap attribute_map;
    SharedSlots slots;
    Bitmap ids;
};

// Evaluates `expr` against `core` with its all_ids as candidates, under read
// locks, and returns the result with new shares of the core's members.
QueryResult query_core(const CoreRef& core, const QueryExpr& expr);

// For an evaluation called from Python: keeps the interpreter lock until the
// evaluation reports long work, releases it then, and holds it again once
// this ends. A narrow query never hands the lock over; a large one lets other
// threads run for nearly all of its time.
class GilUntilLongWork final : LongWorkListener {
public:
    GilUntilLongWork() noexcept : previous_(listen_for_long_work(this)) {}
    ~GilUntilLongWork() {
        listen_for_long_work(previous_);
        if (released_ != nullptr) PyEval_RestoreThread(released_);
    }
    GilUntilLongWork(const GilUntilLongWork&) = delete;
    GilUntilLongWork& operator=(const GilUntilLongWork&) = delete;

    void on_long_work() noexcept override {
        if (released_ == nullptr) released_ = PyEval_SaveThread();
    }

private:
    LongWorkListener* previous_;
    PyThreadState* released_ = nullptr;
};

}  // namespace quillmarsh
