// Query expressions and their evaluation.
//
// A QueryExpr is a plain immutable tree: comparison leaves on an attribute
// path (Eq, Ne, Gt, Ge, Lt, Le, Bt, In) and the connectives Not, And, Or.
// Every consumer works on its own deep copy, so evaluation can run with the
// interpreter lock released. Nesting is limited to MAX_QUERY_DEPTH levels at
// construction, which bounds every recursive walk (copy, text form,
// evaluation, destruction) well inside the native stack.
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
#include <vector>

#include "bitmap.h"
#include "index.h"
#include "small_string.h"
#include "value.h"

namespace quillmarsh {

// A leaf's values: inline for the one or two of a comparison or range, so
// that building and copying an expression allocates for none of them.
using QueryValues = absl::InlinedVector<PyValue, 2>;

struct QueryExpr {
    enum class Kind { Eq, Ne, Gt, Ge, Lt, Le, Bt, In, Not, And, Or };
    static constexpr int MAX_QUERY_DEPTH = 1000;

    Kind kind = Kind::And;
    SmallString attr;               // leaves only
    QueryValues values;             // Eq..Le: [value]; Bt: [lower, upper]; In: the list
    std::vector<QueryExpr> children; // Not: [sub-expression]; And, Or: the list
    int depth = 1;                  // 1 for a leaf; 1 + the deepest child otherwise

    static QueryExpr leaf(Kind kind, SmallString attr, QueryValues values);
    // Raises RecursionError when the result would nest deeper than MAX_QUERY_DEPTH.
    static QueryExpr connective(Kind kind, std::vector<QueryExpr> children);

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

}  // namespace quillmarsh
