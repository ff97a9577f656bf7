"""Argument parsing, conversion and the errors of the call boundary.

Every message form is pinned exactly, except for the wording this module is
free to change (the target names of the text and sequence kinds, and the text
refusing a str as a sequence); those are matched by shape.
"""

import re

import pytest

from Quillmarsh import FilteredIndex, Index, Indexable, PyQueryExpr, sum_as_string

Q = PyQueryExpr


def q():
    return Q.eq("a", 1)


def fi():
    return Index().reduced(a=1)


def raises_exact(exc_type, message, call):
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    assert str(info.value) == message
    return info.value


# --- too many positional arguments ------------------------------------------

TOO_MANY = [
    ("eq", lambda: Q.eq("a", 1, 2), "PyQueryExpr.eq() takes 2 positional arguments but 3 were given"),
    ("ne", lambda: Q.ne("a", 1, 2), "PyQueryExpr.ne() takes 2 positional arguments but 3 were given"),
    ("gt", lambda: Q.gt("a", 1, 2), "PyQueryExpr.gt() takes 2 positional arguments but 3 were given"),
    ("ge", lambda: Q.ge("a", 1, 2), "PyQueryExpr.ge() takes 2 positional arguments but 3 were given"),
    ("le", lambda: Q.le("a", 1, 2), "PyQueryExpr.le() takes 2 positional arguments but 3 were given"),
    ("lt", lambda: Q.lt("a", 1, 2), "PyQueryExpr.lt() takes 2 positional arguments but 3 were given"),
    ("bt", lambda: Q.bt("a", 1, 2, 3), "PyQueryExpr.bt() takes 3 positional arguments but 4 were given"),
    ("in_", lambda: Q.in_("a", [], 2), "PyQueryExpr.in_() takes 2 positional arguments but 3 were given"),
    ("not_", lambda: Q.not_(q(), q()), "PyQueryExpr.not_() takes 1 positional arguments but 2 were given"),
    ("Index", lambda: Index(1), "Index.__new__() takes 0 positional arguments but 1 was given"),
    ("Index-2", lambda: Index(1, 2), "Index.__new__() takes 0 positional arguments but 2 were given"),
    ("reduced", lambda: Index().reduced(1), "Index.reduced() takes 0 positional arguments but 1 was given"),
    ("reduced-2", lambda: Index().reduced(1, 2), "Index.reduced() takes 0 positional arguments but 2 were given"),
    ("reduced-kw", lambda: Index().reduced(1, a=1), "Index.reduced() takes 0 positional arguments but 1 was given"),
    ("reduce", lambda: Index().reduce(1), "Index.reduce() takes 0 positional arguments but 1 was given"),
    (
        "get_by_attribute",
        lambda: Index().get_by_attribute(1),
        "Index.get_by_attribute() takes 0 positional arguments but 1 was given",
    ),
    (
        "get_by_attribute-3",
        lambda: Index().get_by_attribute(1, 2, 3),
        "Index.get_by_attribute() takes 0 positional arguments but 3 were given",
    ),
    (
        "add_object",
        lambda: Index().add_object(Indexable(), Indexable()),
        "Index.add_object() takes 1 positional arguments but 2 were given",
    ),
    (
        "add_object_many",
        lambda: Index().add_object_many([], []),
        "Index.add_object_many() takes 1 positional arguments but 2 were given",
    ),
    (
        "reduced_query",
        lambda: Index().reduced_query(q(), q()),
        "Index.reduced_query() takes 1 positional arguments but 2 were given",
    ),
    (
        "union_with",
        lambda: Index().union_with(Index(), Index()),
        "Index.union_with() takes 1 positional arguments but 2 were given",
    ),
    (
        "FilteredIndex.reduced",
        lambda: fi().reduced(1),
        "FilteredIndex.reduced() takes 0 positional arguments but 1 was given",
    ),
    (
        "FilteredIndex.reduced_query",
        lambda: fi().reduced_query(q(), q()),
        "FilteredIndex.reduced_query() takes 1 positional arguments but 2 were given",
    ),
    ("sum_as_string", lambda: sum_as_string(1, 2, 3), "sum_as_string() takes 2 positional arguments but 3 were given"),
    # The count check comes before anything else: no keyword or type error is reported.
    ("eq-before-keyword", lambda: Q.eq(5, 1, 2, attr="x"), "PyQueryExpr.eq() takes 2 positional arguments but 3 were given"),
    ("eq-before-type", lambda: Q.eq(5, 1, 2), "PyQueryExpr.eq() takes 2 positional arguments but 3 were given"),
]


@pytest.mark.parametrize("name, call, message", TOO_MANY, ids=[c[0] for c in TOO_MANY])
def test_too_many_positional(name, call, message):
    raises_exact(TypeError, message, call)


# --- a keyword that names a parameter given by position ---------------------

MULTIPLE = [
    ("eq-attr", lambda: Q.eq("a", attr="b"), "PyQueryExpr.eq() got multiple values for argument 'attr'"),
    ("eq-value", lambda: Q.eq("a", 1, value=2), "PyQueryExpr.eq() got multiple values for argument 'value'"),
    ("bt-lower", lambda: Q.bt("a", 1, lower=2, upper=3), "PyQueryExpr.bt() got multiple values for argument 'lower'"),
    ("in_-values", lambda: Q.in_("a", [], values=[]), "PyQueryExpr.in_() got multiple values for argument 'values'"),
    ("not_", lambda: Q.not_(q(), exprs=q()), "PyQueryExpr.not_() got multiple values for argument 'exprs'"),
    (
        "add_object",
        lambda: Index().add_object(Indexable(), py_ref=Indexable()),
        "Index.add_object() got multiple values for argument 'py_ref'",
    ),
    (
        "add_object_many",
        lambda: Index().add_object_many([], objs=[]),
        "Index.add_object_many() got multiple values for argument 'objs'",
    ),
    (
        "reduced_query",
        lambda: Index().reduced_query(q(), query=q()),
        "Index.reduced_query() got multiple values for argument 'query'",
    ),
    (
        "union_with",
        lambda: Index().union_with(Index(), other=Index()),
        "Index.union_with() got multiple values for argument 'other'",
    ),
    (
        "FilteredIndex.reduced_query",
        lambda: fi().reduced_query(q(), query=q()),
        "FilteredIndex.reduced_query() got multiple values for argument 'query'",
    ),
    ("sum_as_string", lambda: sum_as_string(1, a=2), "sum_as_string() got multiple values for argument 'a'"),
    # Keywords are checked in call order: the first problem wins.
    (
        "before-unexpected",
        lambda: Q.eq("a", attr="b", bogus=1),
        "PyQueryExpr.eq() got multiple values for argument 'attr'",
    ),
]


@pytest.mark.parametrize("name, call, message", MULTIPLE, ids=[c[0] for c in MULTIPLE])
def test_multiple_values(name, call, message):
    raises_exact(TypeError, message, call)


# --- a keyword that matches no parameter -------------------------------------

UNEXPECTED = [
    ("and_", lambda: Q.and_(x=1), "PyQueryExpr.and_() got an unexpected keyword argument 'x'"),
    ("and_-with-args", lambda: Q.and_(q(), x=q()), "PyQueryExpr.and_() got an unexpected keyword argument 'x'"),
    ("and_-exprs", lambda: Q.and_(exprs=q()), "PyQueryExpr.and_() got an unexpected keyword argument 'exprs'"),
    ("or_", lambda: Q.or_(q(), y=q()), "PyQueryExpr.or_() got an unexpected keyword argument 'y'"),
    ("eq", lambda: Q.eq("a", 1, z=3), "PyQueryExpr.eq() got an unexpected keyword argument 'z'"),
    ("not_", lambda: Q.not_(expr=q()), "PyQueryExpr.not_() got an unexpected keyword argument 'expr'"),
    ("Index", lambda: Index(a=1), "Index.__new__() got an unexpected keyword argument 'a'"),
    (
        "add_object",
        lambda: Index().add_object(obj=Indexable()),
        "Index.add_object() got an unexpected keyword argument 'obj'",
    ),
    (
        "union_with",
        lambda: Index().union_with(Index(), another=1),
        "Index.union_with() got an unexpected keyword argument 'another'",
    ),
    (
        "FilteredIndex.reduced_query",
        lambda: fi().reduced_query(q=q()),
        "FilteredIndex.reduced_query() got an unexpected keyword argument 'q'",
    ),
    ("sum_as_string", lambda: sum_as_string(1, 2, c=3), "sum_as_string() got an unexpected keyword argument 'c'"),
    # In call order: the unknown keyword comes before the duplicate.
    ("before-multiple", lambda: Q.eq("a", bogus=1, attr="b"), "PyQueryExpr.eq() got an unexpected keyword argument 'bogus'"),
    # Reported before the missing-arguments check.
    ("before-missing", lambda: Q.bt(nope=1), "PyQueryExpr.bt() got an unexpected keyword argument 'nope'"),
    # The name is shown whole, as written: past a NUL, and with a lone surrogate.
    ("nul-in-name", lambda: Q.eq("a", 1, **{"x\0y": 1}), "PyQueryExpr.eq() got an unexpected keyword argument 'x\0y'"),
    ("surrogate-name", lambda: Index(**{"\ud800": 1}), "Index.__new__() got an unexpected keyword argument '\ud800'"),
]


@pytest.mark.parametrize("name, call, message", UNEXPECTED, ids=[c[0] for c in UNEXPECTED])
def test_unexpected_keyword(name, call, message):
    raises_exact(TypeError, message, call)


# --- missing required arguments ---------------------------------------------

MISSING = [
    ("bt-none", lambda: Q.bt(), "PyQueryExpr.bt() missing 3 required positional arguments: 'attr', 'lower', and 'upper'"),
    ("bt-attr", lambda: Q.bt("a"), "PyQueryExpr.bt() missing 2 required positional arguments: 'lower' and 'upper'"),
    ("bt-attr-lower", lambda: Q.bt("a", 1), "PyQueryExpr.bt() missing 1 required positional argument: 'upper'"),
    (
        "bt-lower-kw",
        lambda: Q.bt(lower=1),
        "PyQueryExpr.bt() missing 2 required positional arguments: 'attr' and 'upper'",
    ),
    ("bt-upper-kw", lambda: Q.bt(upper=1), "PyQueryExpr.bt() missing 2 required positional arguments: 'attr' and 'lower'"),
    ("eq-none", lambda: Q.eq(), "PyQueryExpr.eq() missing 2 required positional arguments: 'attr' and 'value'"),
    ("eq-attr", lambda: Q.eq("a"), "PyQueryExpr.eq() missing 1 required positional argument: 'value'"),
    ("eq-value-kw", lambda: Q.eq(value=1), "PyQueryExpr.eq() missing 1 required positional argument: 'attr'"),
    ("lt-attr", lambda: Q.lt("a"), "PyQueryExpr.lt() missing 1 required positional argument: 'value'"),
    ("in_-attr", lambda: Q.in_("a"), "PyQueryExpr.in_() missing 1 required positional argument: 'values'"),
    ("not_", lambda: Q.not_(), "PyQueryExpr.not_() missing 1 required positional argument: 'exprs'"),
    ("add_object", lambda: Index().add_object(), "Index.add_object() missing 1 required positional argument: 'py_ref'"),
    (
        "add_object_many",
        lambda: Index().add_object_many(),
        "Index.add_object_many() missing 1 required positional argument: 'objs'",
    ),
    (
        "reduced_query",
        lambda: Index().reduced_query(),
        "Index.reduced_query() missing 1 required positional argument: 'query'",
    ),
    ("union_with", lambda: Index().union_with(), "Index.union_with() missing 1 required positional argument: 'other'"),
    (
        "FilteredIndex.reduced_query",
        lambda: fi().reduced_query(),
        "FilteredIndex.reduced_query() missing 1 required positional argument: 'query'",
    ),
    ("sum-none", lambda: sum_as_string(), "sum_as_string() missing 2 required positional arguments: 'a' and 'b'"),
    ("sum-a", lambda: sum_as_string(1), "sum_as_string() missing 1 required positional argument: 'b'"),
    ("sum-b-kw", lambda: sum_as_string(b=1), "sum_as_string() missing 1 required positional argument: 'a'"),
    # Missing arguments are reported before any conversion of the given ones.
    ("before-conversion", lambda: Q.eq(5), "PyQueryExpr.eq() missing 1 required positional argument: 'value'"),
]


@pytest.mark.parametrize("name, call, message", MISSING, ids=[c[0] for c in MISSING])
def test_missing_arguments(name, call, message):
    raises_exact(TypeError, message, call)


# --- argument-less methods: the interpreter's own rejection -----------------

NO_ARGS = [
    ("Index.collect", lambda: Index().collect(1)),
    ("Index.collect-kw", lambda: Index().collect(x=1)),
    ("FilteredIndex.collect", lambda: fi().collect(1)),
    ("FilteredIndex.rebase", lambda: fi().rebase(1)),
    ("Indexable.__dir__", lambda: Indexable().__dir__(1)),
]


@pytest.mark.parametrize("name, call", NO_ARGS, ids=[c[0] for c in NO_ARGS])
def test_argument_less_methods_reject_arguments(name, call):
    with pytest.raises(TypeError):
        call()


# --- keyword-collecting callables accept any keyword --------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda: Index().get_by_attribute(),
        lambda: Index().get_by_attribute(**{}),
        lambda: Index().get_by_attribute(attr=1, value=2, kwargs=3, self=4),
        lambda: Index().reduced(query=1).collect(),
        lambda: fi().reduced(other=1).collect(),
    ],
)
def test_keyword_collectors_take_any_name(call):
    assert call() == []


@pytest.mark.parametrize(
    "call",
    [
        lambda: Q.eq(attr="a", value=1),
        lambda: Q.eq(value=1, attr="a"),
        lambda: Q.bt(upper=3, attr="a", lower=1),
        lambda: Q.bt("a", upper=3, lower=1),
        lambda: Q.in_(values=[1], attr="a"),
        lambda: Q.not_(exprs=q()),
        lambda: Q.and_(),
        lambda: Q.or_(q(), q(), q()),
    ],
)
def test_parameters_by_keyword(call):
    assert type(call()) is PyQueryExpr


def test_object_parameters_by_keyword():
    idx = Index()
    o = Indexable(a=1)
    assert idx.add_object(py_ref=o) is None
    assert idx.add_object_many(objs=[Indexable(a=1)]) is None
    assert idx.union_with(other=Index()) is None
    assert type(idx.reduced_query(query=q())) is FilteredIndex
    assert type(fi().reduced_query(query=q())) is FilteredIndex


# --- wrong types --------------------------------------------------------------


class Outer:
    class Inner:
        pass


def local_instance():
    class Local:
        pass

    return Local()


def instance_named(qualname):
    cls = type("Named", (), {})
    cls.__qualname__ = qualname
    return cls()


WRONG_TYPE = [
    ("and_-int", lambda: Q.and_(1), "argument 'exprs': 'int' object cannot be converted to 'PyQueryExpr'"),
    ("and_-second", lambda: Q.and_(q(), 1), "argument 'exprs': 'int' object cannot be converted to 'PyQueryExpr'"),
    ("or_-str", lambda: Q.or_(q(), "x"), "argument 'exprs': 'str' object cannot be converted to 'PyQueryExpr'"),
    ("not_-int", lambda: Q.not_(1), "argument 'exprs': 'int' object cannot be converted to 'PyQueryExpr'"),
    ("not_-None", lambda: Q.not_(None), "argument 'exprs': 'NoneType' object cannot be converted to 'PyQueryExpr'"),
    (
        "add_object-int",
        lambda: Index().add_object(5),
        "argument 'py_ref': 'int' object cannot be converted to 'Indexable'",
    ),
    (
        "add_object-Index",
        lambda: Index().add_object(Index()),
        "argument 'py_ref': 'Index' object cannot be converted to 'Indexable'",
    ),
    (
        "add_object-nested",
        lambda: Index().add_object(Outer.Inner()),
        "argument 'py_ref': 'Outer.Inner' object cannot be converted to 'Indexable'",
    ),
    (
        "add_object-local",
        lambda: Index().add_object(local_instance()),
        "argument 'py_ref': 'local_instance.<locals>.Local' object cannot be converted to 'Indexable'",
    ),
    (
        "add_object-odd-qualname",
        lambda: Index().add_object(instance_named("Qu\0al\udc80")),
        "argument 'py_ref': 'Qu\0al\udc80' object cannot be converted to 'Indexable'",
    ),
    (
        "add_object_many-element",
        lambda: Index().add_object_many([Indexable(), 3]),
        "argument 'objs': 'int' object cannot be converted to 'Indexable'",
    ),
    (
        "add_object_many-first",
        lambda: Index().add_object_many([3]),
        "argument 'objs': 'int' object cannot be converted to 'Indexable'",
    ),
    (
        "add_object_many-query",
        lambda: Index().add_object_many((Indexable(), q())),
        "argument 'objs': 'PyQueryExpr' object cannot be converted to 'Indexable'",
    ),
    (
        "add_object_many-bytes",
        lambda: Index().add_object_many(b"ab"),
        "argument 'objs': 'int' object cannot be converted to 'Indexable'",
    ),
    ("union_with-int", lambda: Index().union_with(5), "argument 'other': 'int' object cannot be converted to 'Index'"),
    (
        "union_with-Indexable",
        lambda: Index().union_with(Indexable()),
        "argument 'other': 'Indexable' object cannot be converted to 'Index'",
    ),
    (
        "union_with-FilteredIndex",
        lambda: Index().union_with(fi()),
        "argument 'other': 'FilteredIndex' object cannot be converted to 'Index'",
    ),
    (
        "reduced_query-int",
        lambda: Index().reduced_query(5),
        "argument 'query': 'int' object cannot be converted to 'PyQueryExpr'",
    ),
    (
        "reduced_query-Index",
        lambda: Index().reduced_query(Index()),
        "argument 'query': 'Index' object cannot be converted to 'PyQueryExpr'",
    ),
    (
        "FilteredIndex.reduced_query-str",
        lambda: fi().reduced_query("a == 1"),
        "argument 'query': 'str' object cannot be converted to 'PyQueryExpr'",
    ),
]


@pytest.mark.parametrize("name, call, message", WRONG_TYPE, ids=[c[0] for c in WRONG_TYPE])
def test_wrong_type(name, call, message):
    error = raises_exact(TypeError, message, call)
    assert error.__cause__ is None


# The text and sequence kinds name their targets in our own words: match the shape.
TARGET = r"'[^']+'"

WRONG_KIND = [
    ("eq-attr-int", lambda: Q.eq(5, 1), r"argument 'attr': 'int' object cannot be converted to " + TARGET),
    ("bt-attr-None", lambda: Q.bt(None, 1, 2), r"argument 'attr': 'NoneType' object cannot be converted to " + TARGET),
    ("in_-attr-bytes", lambda: Q.in_(b"a", []), r"argument 'attr': 'bytes' object cannot be converted to " + TARGET),
    ("objs-int", lambda: Index().add_object_many(3), r"argument 'objs': 'int' object cannot be converted to " + TARGET),
    (
        "objs-generator",
        lambda: Index().add_object_many(x for x in [Indexable()]),
        r"argument 'objs': 'generator' object cannot be converted to " + TARGET,
    ),
    (
        "objs-iterator",
        lambda: Index().add_object_many(iter([Indexable()])),
        r"argument 'objs': 'list_iterator' object cannot be converted to " + TARGET,
    ),
    ("objs-set", lambda: Index().add_object_many({Indexable()}), r"argument 'objs': 'set' object cannot be converted to " + TARGET),
    ("values-dict", lambda: Q.in_("a", {1: 2}), r"argument 'values': 'dict' object cannot be converted to " + TARGET),
    ("values-set", lambda: Q.in_("a", {1}), r"argument 'values': 'set' object cannot be converted to " + TARGET),
    ("values-int", lambda: Q.in_("a", 1), r"argument 'values': 'int' object cannot be converted to " + TARGET),
    (
        "values-generator",
        lambda: Q.in_("a", (x for x in [1])),
        r"argument 'values': 'generator' object cannot be converted to " + TARGET,
    ),
]


@pytest.mark.parametrize("name, call, pattern", WRONG_KIND, ids=[c[0] for c in WRONG_KIND])
def test_wrong_type_for_text_and_sequence_kinds(name, call, pattern):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert re.fullmatch(pattern, str(info.value)), str(info.value)


def _tail(message, param):
    prefix = f"argument '{param}': "
    assert message.startswith(prefix), message
    return message[len(prefix):]


def test_target_names_are_one_per_kind():
    messages = []
    for call in (lambda: Q.eq(5, 1), lambda: Q.eq(1.5, 1), lambda: Q.in_(5, [])):
        with pytest.raises(TypeError) as info:
            call()
        messages.append(str(info.value).rsplit(" ", 1)[1])
    assert len(set(messages)) == 1
    sequence_targets = []
    for call, param in ((lambda: Index().add_object_many(3), "objs"), (lambda: Q.in_("a", 3), "values")):
        with pytest.raises(TypeError) as info:
            call()
        sequence_targets.append(_tail(str(info.value), param).rsplit(" ", 1)[1])
    assert len(set(sequence_targets)) == 1


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "call, param",
    [
        (lambda: Index().add_object_many("ab"), "objs"),
        (lambda: Index().add_object_many(""), "objs"),
        (lambda: Q.in_("a", "ab"), "values"),
        (lambda: Q.in_("a", ""), "values"),
        (lambda: Q.in_("a", StrSub("ab")), "values"),
    ],
)
def test_str_is_not_a_sequence(call, param):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    tail = _tail(str(info.value), param)
    assert tail
    assert "cannot be converted to" not in tail  # its own message, not the wrong-type form


def test_str_refusal_text_is_shared():
    tails = []
    for call, param in ((lambda: Index().add_object_many("ab"), "objs"), (lambda: Q.in_("a", "xyz"), "values")):
        with pytest.raises(TypeError) as info:
            call()
        tails.append(_tail(str(info.value), param))
    assert tails[0] == tails[1]


def test_str_subclass_is_text():
    assert "Eq(\"name\"" in repr(Q.eq(StrSub("name"), 1))


# --- sequence arguments: accepted forms ----------------------------------------


class GetItemOnly:
    """A sequence by the interpreter's check, with no __len__ and no __iter__."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


class BadLength(GetItemOnly):
    def __len__(self):
        raise ValueError("no length")


class WrongLength(GetItemOnly):
    def __len__(self):
        return 1000


class RaisesPartWay:
    """A sequence whose iteration yields `good` items and then raises `error`."""

    def __init__(self, good, error):
        self.good = good
        self.error = error

    def __len__(self):
        return len(self.good) + 1

    def __getitem__(self, i):
        return self.good[i]

    def __iter__(self):
        yield from self.good
        raise self.error


class TypeErrorSub(TypeError):
    pass


def count_values(expr):
    return repr(expr).count("PyValue {")


@pytest.mark.parametrize(
    "values, count",
    [
        ([], 0),
        ((), 0),
        ([1, 2, 3], 3),
        ((1, 1), 2),
        (range(4), 4),
        (b"ab", 2),
        (bytearray(b"abc"), 3),
        (GetItemOnly([1, 2]), 2),
        (BadLength([1, 2, 3]), 3),
        (WrongLength([1]), 1),
    ],
    ids=["list0", "tuple0", "list", "tuple-dup", "range", "bytes", "bytearray", "getitem", "bad-len", "wrong-len"],
)
def test_sequence_values_taken_by_iteration(values, count):
    assert count_values(Q.in_("a", values)) == count


@pytest.mark.parametrize(
    "seq",
    [GetItemOnly([]), BadLength([]), WrongLength([])],
    ids=["getitem", "bad-len", "wrong-len"],
)
def test_sequence_objs_taken_by_iteration(seq):
    a, b = Indexable(k=1), Indexable(k=1)
    seq.items = [a, b]
    idx = Index()
    idx.add_object_many(seq)
    assert idx.collect() == [a, b]


# --- sequence arguments: errors while iterating or converting elements ---------


@pytest.mark.parametrize(
    "make_call",
    [
        lambda s: Q.in_("a", s),
        lambda s: Index().add_object_many(s),
    ],
    ids=["values", "objs"],
)
@pytest.mark.parametrize("error_type", [ValueError, KeyError, RuntimeError, TypeErrorSub, OverflowError])
def test_error_while_iterating_passes_through(make_call, error_type):
    error = error_type("part-way")
    seq = RaisesPartWay([Indexable(a=1)], error)
    with pytest.raises(error_type) as info:
        make_call(seq)
    assert info.value is error


@pytest.mark.parametrize(
    "make_call, param",
    [(lambda s: Q.in_("a", s), "values"), (lambda s: Index().add_object_many(s), "objs")],
    ids=["values", "objs"],
)
def test_type_error_while_iterating_is_named(make_call, param):
    cause = KeyError("why")
    error = TypeError("iteration broke")
    error.__cause__ = cause
    seq = RaisesPartWay([Indexable(a=1)], error)
    with pytest.raises(TypeError) as info:
        make_call(seq)
    assert type(info.value) is TypeError
    assert str(info.value) == f"argument '{param}': iteration broke"
    assert info.value.__cause__ is cause


def test_failed_add_object_many_registers_nothing():
    idx = Index()
    a = Indexable(a=1)
    with pytest.raises(TypeError):
        idx.add_object_many([a, 3])
    with pytest.raises(ValueError):
        idx.add_object_many(RaisesPartWay([a], ValueError("x")))
    assert idx.collect() == []
    assert idx.get_by_attribute(a=1) == []


@pytest.mark.parametrize(
    "values, error_type",
    [
        ([1, 2**63], OverflowError),
        ([-(2**63) - 1], OverflowError),
        (["ok", "\ud800"], UnicodeEncodeError),
    ],
)
def test_element_conversion_errors_pass_through(values, error_type):
    with pytest.raises(error_type) as info:
        Q.in_("a", values)
    assert type(info.value) is error_type
    assert not str(info.value).startswith("argument ")


# --- wrapping: exact TypeError only, cause kept -------------------------------


class IndexRaises:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


def test_wrapping_keeps_message_and_cause():
    cause = KeyError("root")
    error = TypeError("boom")
    error.__cause__ = cause
    with pytest.raises(TypeError) as info:
        sum_as_string(IndexRaises(error), 1)
    wrapped = info.value
    assert type(wrapped) is TypeError
    assert wrapped is not error
    assert str(wrapped) == "argument 'a': boom"
    assert wrapped.__cause__ is cause


def test_wrapping_without_cause():
    with pytest.raises(TypeError) as info:
        sum_as_string(1, IndexRaises(TypeError("plain")))
    assert str(info.value) == "argument 'b': plain"
    assert info.value.__cause__ is None


def test_wrapping_uses_str_of_the_error():
    with pytest.raises(TypeError) as info:
        sum_as_string(IndexRaises(TypeError("x", "y")), 1)
    assert str(info.value) == "argument 'a': " + str(TypeError("x", "y"))


@pytest.mark.parametrize("error_type", [TypeErrorSub, ValueError, OverflowError, ZeroDivisionError, RuntimeError])
def test_non_exact_type_errors_are_not_wrapped(error_type):
    error = error_type("raw")
    with pytest.raises(error_type) as info:
        sum_as_string(IndexRaises(error), 1)
    assert info.value is error
    assert str(info.value) == "raw"


def test_index_returning_non_int_is_wrapped():
    class Bad:
        def __index__(self):
            return "no"

    with pytest.raises(TypeError) as info:
        sum_as_string(Bad(), 1)
    assert type(info.value) is TypeError
    assert str(info.value).startswith("argument 'a': ")


@pytest.mark.parametrize(
    "call, error_type",
    [
        (lambda: Q.eq("a", 2**63), OverflowError),
        (lambda: Q.bt("a", 0, 2**63), OverflowError),
        (lambda: Q.ne("a", -(2**63) - 1), OverflowError),
        (lambda: sum_as_string(2**64, 0), OverflowError),
        (lambda: sum_as_string(0, 4294967296), OverflowError),
        (lambda: Q.eq("\ud800", 1), UnicodeEncodeError),
        (lambda: Q.eq("a", "\ud800"), UnicodeEncodeError),
        (lambda: Index().get_by_attribute(a=2**63), OverflowError),
    ],
)
def test_other_errors_reach_caller_unwrapped(call, error_type):
    with pytest.raises(error_type) as info:
        call()
    assert type(info.value) is error_type
    assert not str(info.value).startswith("argument ")


@pytest.mark.parametrize(
    "call, error_type",
    [
        (lambda: Q.eq(5, 2**63), TypeError),  # attr before value
        (lambda: Q.bt("a", 2**63, "\ud800"), OverflowError),  # lower before upper
        (lambda: Q.bt("a", "\ud800", 2**63), UnicodeEncodeError),
        (lambda: Q.bt("\ud800", 2**63, 0), UnicodeEncodeError),
        (lambda: Q.in_(5, "ab"), TypeError),
    ],
)
def test_parameters_converted_in_declared_order(call, error_type):
    with pytest.raises(error_type) as info:
        call()
    assert type(info.value) is error_type
    if error_type is TypeError:
        assert str(info.value).startswith("argument 'attr': ")


# --- access conflicts ---------------------------------------------------------


def test_union_with_itself_is_an_access_conflict():
    idx = Index()
    o = Indexable(a=1)
    idx.add_object(o)
    error = raises_exact(RuntimeError, "Already mutably borrowed", lambda: idx.union_with(idx))
    assert not str(error).startswith("argument")
    # The access taken for the failed call was released.
    assert idx.collect() == [o]
    idx.add_object(Indexable(a=2))
    assert idx.union_with(Index()) is None
    assert idx.get_by_attribute(a=1) == [o]


def test_union_with_itself_by_keyword():
    idx = Index()
    raises_exact(RuntimeError, "Already mutably borrowed", lambda: idx.union_with(other=idx))


def test_parse_errors_come_before_access():
    idx = Index()
    raises_exact(TypeError, "Index.union_with() missing 1 required positional argument: 'other'", idx.union_with)
    raises_exact(
        TypeError,
        "Index.union_with() takes 1 positional arguments but 2 were given",
        lambda: idx.union_with(idx, idx),
    )


# --- results ------------------------------------------------------------------


def test_operations_without_result_return_none():
    idx = Index()
    assert idx.add_object(Indexable(a=1)) is None
    assert idx.add_object_many([]) is None
    assert idx.union_with(Index()) is None
    assert idx.reduce(a=1) is None


def test_returned_lists_are_new():
    idx = Index()
    o = Indexable(a=1)
    idx.add_object(o)
    first, second = idx.collect(), idx.collect()
    assert type(first) is list and first == [o]
    assert first is not second
    first.append(1)
    assert idx.collect() == [o]
