"""Building query expressions: argument handling, text form, copying and nesting limits."""

import gc
import os
import re
import subprocess
import sys
import textwrap
import weakref

import pytest

import Quillmarsh
from Quillmarsh import Index, Indexable, PyQueryExpr as Q

MASK64 = (1 << 64) - 1


class Obj(Indexable):
    pass


def pv(value, primitive):
    """Expected debug text of the value made from `value`."""
    try:
        h = hash(value) & MASK64
    except TypeError:
        h = 0
    return f"PyValue {{ obj: Py({id(value):#x}), primitave: {primitive}, hash: {h} }}"


def text(inner):
    return f"<QueryExpr: {inner}>"


# ---------------------------------------------------------------------------
# argument errors
# ---------------------------------------------------------------------------

EMPTY_AND = Q.and_()

TYPE_ERRORS = [
    # missing arguments
    (Q.eq, (), {}, "PyQueryExpr.eq() missing 2 required positional arguments: 'attr' and 'value'"),
    (Q.ne, ("a",), {}, "PyQueryExpr.ne() missing 1 required positional argument: 'value'"),
    (Q.bt, (), {}, "PyQueryExpr.bt() missing 3 required positional arguments: 'attr', 'lower', and 'upper'"),
    (Q.bt, ("a",), {}, "PyQueryExpr.bt() missing 2 required positional arguments: 'lower' and 'upper'"),
    (Q.bt, ("a", 1), {}, "PyQueryExpr.bt() missing 1 required positional argument: 'upper'"),
    (Q.in_, ("a",), {}, "PyQueryExpr.in_() missing 1 required positional argument: 'values'"),
    (Q.not_, (), {}, "PyQueryExpr.not_() missing 1 required positional argument: 'exprs'"),
    (Q.le, (), {"value": 1}, "PyQueryExpr.le() missing 1 required positional argument: 'attr'"),
    # surplus positional arguments
    (Q.gt, ("a", 1, 2), {}, "PyQueryExpr.gt() takes 2 positional arguments but 3 were given"),
    (Q.bt, ("a", 1, 2, 3), {}, "PyQueryExpr.bt() takes 3 positional arguments but 4 were given"),
    (Q.in_, ("a", [], []), {}, "PyQueryExpr.in_() takes 2 positional arguments but 3 were given"),
    (Q.not_, (EMPTY_AND, EMPTY_AND), {}, "PyQueryExpr.not_() takes 1 positional arguments but 2 were given"),
    # keyword problems
    (Q.ge, ("a",), {"attr": "b"}, "PyQueryExpr.ge() got multiple values for argument 'attr'"),
    (Q.lt, ("a", 1), {"x": 1}, "PyQueryExpr.lt() got an unexpected keyword argument 'x'"),
    (Q.and_, (), {"x": EMPTY_AND}, "PyQueryExpr.and_() got an unexpected keyword argument 'x'"),
    (Q.or_, (), {"exprs": EMPTY_AND}, "PyQueryExpr.or_() got an unexpected keyword argument 'exprs'"),
    (Q.not_, (EMPTY_AND,), {"exprs": EMPTY_AND}, "PyQueryExpr.not_() got multiple values for argument 'exprs'"),
    # attr of the wrong type
    (Q.eq, (5, 1), {}, "argument 'attr': 'int' object cannot be converted to 'str'"),
    (Q.bt, (None, 1, 2), {}, "argument 'attr': 'NoneType' object cannot be converted to 'str'"),
    (Q.in_, (b"a", []), {}, "argument 'attr': 'bytes' object cannot be converted to 'str'"),
    # values not a sequence, or a str
    (Q.in_, ("a", "xy"), {}, "argument 'values': a str is not taken as a sequence of items"),
    (Q.in_, ("a", ""), {}, "argument 'values': a str is not taken as a sequence of items"),
    (Q.in_, ("a", {1, 2}), {}, "argument 'values': 'set' object cannot be converted to 'Sequence'"),
    (Q.in_, ("a", {1: 2}), {}, "argument 'values': 'dict' object cannot be converted to 'Sequence'"),
    (Q.in_, ("a", (x for x in [1])), {}, "argument 'values': 'generator' object cannot be converted to 'Sequence'"),
    (Q.in_, ("a", iter([1])), {}, "argument 'values': 'list_iterator' object cannot be converted to 'Sequence'"),
    (Q.in_, ("a", 3), {}, "argument 'values': 'int' object cannot be converted to 'Sequence'"),
    # sub-expressions that are not queries
    (Q.and_, (EMPTY_AND, 1), {}, "argument 'exprs': 'int' object cannot be converted to 'PyQueryExpr'"),
    (Q.or_, ("a",), {}, "argument 'exprs': 'str' object cannot be converted to 'PyQueryExpr'"),
    (Q.not_, (1,), {}, "argument 'exprs': 'int' object cannot be converted to 'PyQueryExpr'"),
    (Q.not_, (None,), {}, "argument 'exprs': 'NoneType' object cannot be converted to 'PyQueryExpr'"),
]


@pytest.mark.parametrize("ctor, args, kwargs, message", TYPE_ERRORS)
def test_constructor_type_errors(ctor, args, kwargs, message):
    with pytest.raises(TypeError, match=re.escape(message)) as info:
        ctor(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


class ExplodingSequence:
    """A sequence (it has __getitem__) whose iteration fails at the second item."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i >= 1:
            raise ValueError("boom at item 1")
        return i


@pytest.mark.parametrize(
    "build, exc_type",
    [
        (lambda: Q.eq("a", 2**63), OverflowError),
        (lambda: Q.gt("a", -(2**63) - 1), OverflowError),
        (lambda: Q.bt("a", 1, 2**64), OverflowError),
        (lambda: Q.in_("a", [1, 2**63]), OverflowError),
        (lambda: Q.eq("\ud800", 1), UnicodeEncodeError),
        (lambda: Q.eq("a", "x\udc80"), UnicodeEncodeError),
        (lambda: Q.in_("a", ["ok", "\ud800"]), UnicodeEncodeError),
        (lambda: Q.in_("a", ExplodingSequence()), ValueError),
    ],
)
def test_conversion_failures_pass_through_unwrapped(build, exc_type):
    with pytest.raises(exc_type) as info:
        build()
    assert type(info.value) is exc_type
    assert not str(info.value).startswith("argument ")


def test_class_cannot_be_called_or_subclassed():
    with pytest.raises(TypeError, match=re.escape("No constructor defined for PyQueryExpr")):
        Q()
    with pytest.raises(TypeError):

        class Sub(Q):  # noqa: F841
            pass


def test_extreme_ints_convert():
    lo, hi = -(2**63), 2**63 - 1
    assert repr(Q.bt("a", lo, hi)) == text(f'Bt("a", {pv(lo, f"Int({lo})")}, {pv(hi, f"Int({hi})")})')


# ---------------------------------------------------------------------------
# keyword calls
# ---------------------------------------------------------------------------

V1, V2, VALUES = 11, 22, [1, 2]
SUB = Q.eq("s", 1)


@pytest.mark.parametrize(
    "by_keyword, by_position",
    [
        (lambda: Q.eq(attr="a", value=V1), lambda: Q.eq("a", V1)),
        (lambda: Q.ne(value=V1, attr="a"), lambda: Q.ne("a", V1)),
        (lambda: Q.gt("a", value=V1), lambda: Q.gt("a", V1)),
        (lambda: Q.ge(attr="a", value=V1), lambda: Q.ge("a", V1)),
        (lambda: Q.lt(attr="a", value=V1), lambda: Q.lt("a", V1)),
        (lambda: Q.le(attr="a", value=V1), lambda: Q.le("a", V1)),
        (lambda: Q.bt(upper=V2, attr="a", lower=V1), lambda: Q.bt("a", V1, V2)),
        (lambda: Q.in_(attr="a", values=VALUES), lambda: Q.in_("a", VALUES)),
        (lambda: Q.not_(exprs=SUB), lambda: Q.not_(SUB)),
    ],
)
def test_keyword_calls_build_the_same_expression(by_keyword, by_position):
    assert repr(by_keyword()) == repr(by_position())


def test_constructors_are_reachable_through_an_instance():
    inst = Q.and_()
    assert repr(inst.eq("a", V1)) == repr(Q.eq("a", V1))
    assert repr(inst.not_(inst)) == text("Not(And([]))")


# ---------------------------------------------------------------------------
# text form
# ---------------------------------------------------------------------------

class Plain:
    pass


UNHASHABLE = [1, 2]
PLAIN = Plain()
IND = Obj(x=1)


VALUE_TEXTS = [
    (5, "Int(5)"),
    (-1, "Int(-1)"),  # hash -2 shown as 18446744073709551614
    (1.5, "Float(1.5)"),
    (-0.0, "Float(-0.0)"),
    (1e16, "Float(1e16)"),
    (1.5e-5, "Float(1.5e-5)"),
    (float("inf"), "Float(inf)"),
    (float("-inf"), "Float(-inf)"),
    (float("nan"), "Float(NaN)"),
    ('q"x', 'Str("q\\"x")'),
    (None, "Unknown"),
    (True, "Unknown"),
    (UNHASHABLE, "Unknown"),
    (PLAIN, "Unknown"),
    (IND, f"Ind(Py({id(IND):#x}))"),
]
SINGLE_VALUE_CASES = [(Q.eq, "Eq", v, p) for v, p in VALUE_TEXTS] + [
    (ctor, name, 5, "Int(5)")
    for ctor, name in [(Q.ne, "Ne"), (Q.gt, "Gt"), (Q.ge, "Ge"), (Q.lt, "Lt"), (Q.le, "Le")]
]


@pytest.mark.parametrize("ctor, name, value, primitive", SINGLE_VALUE_CASES)
def test_repr_of_single_value_conditions(ctor, name, value, primitive):
    assert repr(ctor("a", value)) == text(f'{name}("a", {pv(value, primitive)})')


def test_repr_of_negative_one_shows_sign_extended_hash():
    assert repr(Q.eq("a", -1)).endswith("hash: 18446744073709551614 })>")


@pytest.mark.parametrize(
    "attr, shown",
    [
        ('a"b', r'"a\"b"'),
        ("a\nb", r'"a\nb"'),
        ("a\\b", r'"a\\b"'),
        ("a\tb", r'"a\tb"'),
        ("a\rb", r'"a\rb"'),
        ("a\0b", r'"a\0b"'),
        ("it's", '"it\'s"'),
        ("owner.name", '"owner.name"'),
        ("a.b.c", '"a.b.c"'),
        ("owner.", '"owner."'),
        ("", '""'),
        ("_private", '"_private"'),
    ],
)
def test_repr_escapes_attribute_names(attr, shown):
    assert repr(Q.eq(attr, 5)) == text(f"Eq({shown}, {pv(5, 'Int(5)')})")


def test_attr_given_as_str_subclass_is_taken_as_its_text():
    class Name(str):
        pass

    assert repr(Q.eq(Name("a.b"), 5)) == repr(Q.eq("a.b", 5))


def test_repr_of_compound_expressions():
    age = 5
    e = Q.eq("age", age)
    n = Q.not_(Q.in_("tag", []))
    e_text = f'Eq("age", {pv(age, "Int(5)")})'
    assert repr(Q.and_(e, n)) == text(f'And([{e_text}, Not(In("tag", []))])')
    assert repr(Q.and_()) == "<QueryExpr: And([])>"
    assert repr(Q.or_()) == "<QueryExpr: Or([])>"
    assert repr(Q.in_("a", [])) == '<QueryExpr: In("a", [])>'
    assert repr(Q.not_(e)) == text(f"Not({e_text})")
    # nesting is kept, never flattened or simplified
    inner = Q.and_(e, Q.or_())
    assert repr(Q.and_(e, inner)) == text(f"And([{e_text}, And([{e_text}, Or([])])])")
    assert repr(Q.or_(Q.or_(), Q.or_())) == text("Or([Or([]), Or([])])")
    assert repr(Q.not_(Q.not_(Q.and_()))) == text("Not(Not(And([])))")
    # duplicates kept, in order
    assert repr(Q.and_(e, e)) == text(f"And([{e_text}, {e_text}])")


@pytest.mark.parametrize(
    "values",
    [
        (7, 7),
        [7, "x", None, 7],
        range(3),
        (),
    ],
    ids=["tuple-duplicates", "list-mixed", "range", "empty-tuple"],
)
def test_in_keeps_every_value_in_order(values):
    items = list(values)
    prims = {int: lambda v: f"Int({v})", str: lambda v: f'Str("{v}")', type(None): lambda v: "Unknown"}
    shown = ", ".join(pv(v, prims[type(v)](v)) for v in items)
    assert repr(Q.in_("a", values)) == text(f'In("a", [{shown}])')


@pytest.mark.parametrize(
    "lower, upper, lower_prim, upper_prim",
    [
        (10, 1, "Int(10)", "Int(1)"),  # reversed bounds
        ("x", 1, 'Str("x")', "Int(1)"),  # text bounds are accepted at construction
        (1, "y", "Int(1)", 'Str("y")'),
        (None, IND, "Unknown", f"Ind(Py({id(IND):#x}))"),
        (0.5, 0.25, "Float(0.5)", "Float(0.25)"),
    ],
)
def test_bt_accepts_any_bounds(lower, upper, lower_prim, upper_prim):
    assert repr(Q.bt("a.b", lower, upper)) == text(f'Bt("a.b", {pv(lower, lower_prim)}, {pv(upper, upper_prim)})')


# ---------------------------------------------------------------------------
# ownership and copies
# ---------------------------------------------------------------------------

def test_compound_expressions_keep_their_arguments_alive():
    o1, o2, o3 = Obj(a=1, b="y"), Obj(a=1, b="x"), Obj(a=2, b="y")
    idx = Index()
    idx.add_object_many([o1, o2, o3])
    a = Q.eq("a", 1)
    b = Q.or_(Q.ne("b", "x"))
    c = Q.not_(Q.eq("a", 2))
    both = Q.and_(a, b, c)
    negated = Q.not_(both)
    before = repr(both)
    del a, b, c
    gc.collect()
    assert repr(both) == before
    assert idx.reduced_query(both).collect() == [o1]
    del both
    gc.collect()
    assert idx.reduced_query(negated).collect() == [o2, o3]


def test_values_list_is_copied_at_construction():
    values = [1]
    q = Q.in_("a", values)
    before = repr(q)
    values.append(2)
    assert repr(q) == before
    o1, o2 = Obj(a=1), Obj(a=2)
    idx = Index()
    idx.add_object_many([o1, o2])
    assert idx.reduced_query(q).collect() == [o1]


def test_expression_keeps_value_objects_alive_until_dropped():
    value = Plain()
    ref = weakref.ref(value)
    q = Q.eq("a", value)
    outer = Q.not_(q)
    del value
    gc.collect()
    assert ref() is not None
    assert f"Py({id(ref()):#x})" in repr(outer)
    del q
    gc.collect()
    assert ref() is not None  # `outer` keeps `q`, which holds it
    del outer
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------
# nesting limits (run in a child interpreter: a crash fails one test only)
# ---------------------------------------------------------------------------

def run_child(code, timeout=60):
    env = dict(os.environ)
    module_dir = os.path.dirname(Quillmarsh.__file__)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )
    assert proc.returncode == 0, f"child failed (rc={proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    assert proc.stdout.strip().endswith("OK"), proc.stdout + proc.stderr
    return proc


PRELUDE = """
import Quillmarsh
from Quillmarsh import Index, Indexable, PyQueryExpr as Q

class Obj(Indexable):
    pass

one, two = Obj(a=1), Obj(a=2)
idx = Index()
idx.add_object_many([one, two])
"""


@pytest.mark.parametrize("wrapper", ["and_", "or_", "not_"])
def test_thousand_levels_build_print_and_evaluate_one_more_is_refused(wrapper):
    run_child(
        PRELUDE
        + f"""
wrap = getattr(Q, {wrapper!r})
q = Q.eq("a", 1)
for _ in range(999):          # leaf + 999 wrappers = 1000 levels
    q = wrap(q)
text = repr(q)
name = {{"and_": "And([", "or_": "Or([", "not_": "Not("}}[{wrapper!r}]
assert text.startswith("<QueryExpr: " + name), text[:80]
assert text.count(name) == 999
got = idx.reduced_query(q).collect()
expected = [two] if {wrapper!r} == "not_" else [one]   # 999 negations = one negation
assert got == expected, got
assert idx.reduced_query(q).reduced_query(q).collect() == expected
try:
    wrap(q)
except RecursionError:
    pass
else:
    raise AssertionError("1001 levels accepted")
# a deep child next to a shallow one is refused as well
for build in (lambda: Q.and_(Q.and_(), q), lambda: Q.or_(q, Q.or_())):
    try:
        build()
    except RecursionError:
        pass
    else:
        raise AssertionError("1001 levels accepted")
# the refused call left the existing tree intact
assert repr(q) == text
print("OK")
"""
    )


def test_nesting_not_in_a_loop_stops_with_recursion_error():
    run_child(
        PRELUDE
        + """
q = Q.eq("a", 1)
built = 0
try:
    for _ in range(100_000):
        q = Q.not_(q)
        built += 1
except RecursionError:
    pass
else:
    raise AssertionError("100,000 levels accepted")
assert built == 999, built
assert idx.reduced_query(q).collect() == [two]
print("OK")
"""
    )


def test_very_long_attribute_path():
    run_child(
        PRELUDE
        + """
path = "a." * 50000
inner = Obj(a=Obj(a=Obj(b=1)))
idx.add_object(inner)
for q in (Q.eq(path, 1), Q.gt(path, 0), Q.in_(path, [1]), Q.bt(path, 0, 2)):
    text = repr(q)
    assert path in text
    assert idx.reduced_query(q).collect() == []
assert idx.reduced_query(Q.ne(path, 1)).collect() == [one, two, inner]
print("OK")
""",
    )
