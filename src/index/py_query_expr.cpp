/*
 * Implements the Python class PyQueryExpr, whose static methods turn call arguments into QueryExpr
 * trees. Each of these methods parses its call against a CallDescription, converts the arguments
 * and passes a leaf or a connective to wrap, which places it in an instance. Connectives take
 * existing instances as operands, so larger queries are composed from smaller ones.
 * FREED_EXPRESSIONS ties both ends of an instance's life together: wrap takes storage from it and
 * expr_dealloc gives it back.
 */
#include "py_query_expr.h"

#include <span>

#include "arguments.h"
#include "class_registry.h"

namespace quillmarsh {
namespace {

using Kind = QueryExpr::Kind;

// Declared ahead of its definition because wrap needs the class, while the class's spec refers to
// methods that call wrap.
LazyClass& py_query_expr_class();

// An unchecked cast: `o` must already be known to be a PyQueryExpr instance, as in a slot's `self`
// or after the test in borrowed_query_argument.
PyQueryExprObject* as_expr(PyObject* o) { return reinterpret_cast<PyQueryExprObject*>(o); }

InstanceCache FREED_EXPRESSIONS;

// Both C++ members are constructed in place in the instance's storage, which is why expr_dealloc
// has to call their destructors by name.
PyRef wrap(QueryExpr expr) {
    PyRef instance = PyRef::steal(FREED_EXPRESSIONS.take(py_query_expr_class().get()));
    new (&as_expr(instance.get())->access) AccessCounter();
    new (&as_expr(instance.get())->expr) QueryExpr(std::move(expr));
    return instance;
}

PyValue value_argument(const char* name, PyObject* o) {
    return convert_argument(name, [&] { return PyValue::from_borrowed(o); });
}

SmallString attr_argument(PyObject* o) {
    return convert_argument("attr", [&] { return small_string_of(o); });
}

// eq, ne, gt, ge, lt, le: (attr, value)
template <Kind kind>
PyObject* comparison(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

constexpr CallDescription EQ{"PyQueryExpr", "eq", {"attr", "value"}, 2};
constexpr CallDescription NE{"PyQueryExpr", "ne", {"attr", "value"}, 2};
constexpr CallDescription GT{"PyQueryExpr", "gt", {"attr", "value"}, 2};
constexpr CallDescription GE{"PyQueryExpr", "ge", {"attr", "value"}, 2};
constexpr CallDescription LT{"PyQueryExpr", "lt", {"attr", "value"}, 2};
constexpr CallDescription LE{"PyQueryExpr", "le", {"attr", "value"}, 2};
constexpr CallDescription BT{"PyQueryExpr", "bt", {"attr", "lower", "upper"}, 3};
constexpr CallDescription IN{"PyQueryExpr", "in_", {"attr", "values"}, 2};
// No named parameters: the operands of and_ and or_ arrive in `extra_positional`, where connective
// reads them.
constexpr CallDescription AND{"PyQueryExpr", "and_", {}, 0, true};
constexpr CallDescription OR{"PyQueryExpr", "or_", {}, 0, true};
constexpr CallDescription NOT{"PyQueryExpr", "not_", {"exprs"}, 1};

// Valid for the six comparison kinds only: any other kind would fall through to the description of
// `le`.
constexpr const CallDescription& description_of(Kind kind) {
    switch (kind) {
        case Kind::Eq: return EQ;
        case Kind::Ne: return NE;
        case Kind::Gt: return GT;
        case Kind::Ge: return GE;
        case Kind::Lt: return LT;
        default: return LE;
    }
}

template <Kind kind>
PyObject* comparison(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        ParsedCall call = parse(description_of(kind), args, nargs, kwnames);
        SmallString attr = attr_argument(call[0]);
        QueryValues values;
        values.push_back(value_argument("value", call[1]));
        return wrap(QueryExpr::leaf(kind, std::move(attr), std::move(values)));
    });
}

PyObject* between(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        ParsedCall call = parse(BT, args, nargs, kwnames);
        SmallString attr = attr_argument(call[0]);
        QueryValues values;
        values.push_back(value_argument("lower", call[1]));
        // Order matters: the lower bound is values[0] and the upper bound values[1].
        values.push_back(value_argument("upper", call[2]));
        return wrap(QueryExpr::leaf(Kind::Bt, std::move(attr), std::move(values)));
    });
}

PyObject* member_of(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        ParsedCall call = parse(IN, args, nargs, kwnames);
        SmallString attr = attr_argument(call[0]);
        std::vector<PyValue> items = convert_argument(
            "values", [&] { return sequence_items(call[1], [](PyObject* o) { return PyValue::from_borrowed(o); }); });
        // Moves the converted items out of the temporary vector, so their references are handed
        // over instead of being taken a second time.
        QueryValues values(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        return wrap(QueryExpr::leaf(Kind::In, std::move(attr), std::move(values)));
    });
}

SubExprs sub_expr_arguments(std::span<PyObject* const> args) {
    SubExprs children;
    children.reserve(args.size());
    for (PyObject* o : args) {
        // The borrowed query is a temporary that lives until the end of this full expression, so
        // it covers the construction of the SubExpr.
        children.push_back(convert_argument("exprs", [&] { return SubExpr(o, *borrowed_query_argument(o)); }));
    }
    return children;
}

template <Kind kind>
PyObject* connective(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        ParsedCall call = parse(kind == Kind::And ? AND : OR, args, nargs, kwnames);
        return wrap(QueryExpr::connective(kind, sub_expr_arguments(call.extra_positional)));
    });
}

PyObject* negation(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        ParsedCall call = parse(NOT, args, nargs, kwnames);
        // A span of one over the parsed parameters lets the single operand take the same path as
        // the operands of and_ and or_.
        return wrap(QueryExpr::connective(Kind::Not, sub_expr_arguments(std::span(call.params.data(), 1))));
    });
}

PyObject* expr_repr(PyObject* self) {
    return guarded([&] {
        // Held until the lambda returns, so it spans the reading of the expression by debug_text.
        UncountedSharedAccess access(as_expr(self)->access);
        std::string text = "<QueryExpr: " + as_expr(self)->expr.debug_text() + ">";
        return checked_new(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

void expr_dealloc(PyObject* o) {
    {
        DeallocScope scope;
        // A dealloc slot runs with the interpreter lock held, so the values' references are
        // dropped directly here, before the destructor of the expression runs.
        for (PyValue& v : as_expr(o)->expr.values) v.obj.reset_holding_lock();
        as_expr(o)->expr.~QueryExpr();
        as_expr(o)->access.~AccessCounter();
    }
    // The type is read before the storage goes back, since `o` must not be touched afterwards. An
    // instance of a heap type owns a reference to its type, which is dropped last.
    PyTypeObject* type = Py_TYPE(o);
    FREED_EXPRESSIONS.give_back(o);
    Py_DECREF(type);
    drain_deferred_releases();
}

// The docstring begins with the signature in CPython's own form, as in "eq(attr, value)\n--\n\n",
// from which Python fills `__text_signature__`. METH_STATIC passes null as the first argument, so
// the functions leave it unnamed.
#define QM_STATIC(name, fn, sig)                                                                      \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(fn)), METH_STATIC | METH_FASTCALL | METH_KEYWORDS, \
     name sig "\n--\n\n"}

PyMethodDef EXPR_METHODS[] = {
    QM_STATIC("eq", comparison<Kind::Eq>, "(attr, value)"),
    QM_STATIC("ne", comparison<Kind::Ne>, "(attr, value)"),
    QM_STATIC("gt", comparison<Kind::Gt>, "(attr, value)"),
    QM_STATIC("ge", comparison<Kind::Ge>, "(attr, value)"),
    QM_STATIC("le", comparison<Kind::Le>, "(attr, value)"),
    QM_STATIC("bt", between, "(attr, lower, upper)"),
    QM_STATIC("lt", comparison<Kind::Lt>, "(attr, value)"),
    QM_STATIC("in_", member_of, "(attr, values)"),
    QM_STATIC("and_", connective<Kind::And>, "(*exprs)"),
    QM_STATIC("or_", connective<Kind::Or>, "(*exprs)"),
    QM_STATIC("not_", negation, "(exprs)"),
    {nullptr, nullptr, 0, nullptr},
};

#undef QM_STATIC

PyType_Slot EXPR_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(expr_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(expr_repr)},
    {Py_tp_methods, EXPR_METHODS},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, so instances keep this one
// size.
PyType_Spec EXPR_SPEC = {"builtins.PyQueryExpr", static_cast<int>(sizeof(PyQueryExprObject)), 0, Py_TPFLAGS_DEFAULT,
                         EXPR_SLOTS};

LazyClass& py_query_expr_class() {
    static LazyClass lazy(&EXPR_SPEC, "PyQueryExpr");
    return lazy;
}

}  // namespace

PyTypeObject* create_py_query_expr_class() { return py_query_expr_class().create(); }

// The type is tested before the cast in as_expr, which checks nothing itself.
BorrowedQuery borrowed_query_argument(PyObject* o) {
    if (!PyType_IsSubtype(Py_TYPE(o), py_query_expr_class().get())) raise_wrong_type(o, "PyQueryExpr");
    return BorrowedQuery(as_expr(o));
}

}  // namespace quillmarsh
