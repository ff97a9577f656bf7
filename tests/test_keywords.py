"""Keyword conditions of get_by_attribute, reduced, reduce and FilteredIndex.reduced."""

import pytest

from Quillmarsh import Index, Indexable, PyQueryExpr


class Item(Indexable):
    pass


class OneValue:
    """Not iterable, hashes like 1."""

    def __hash__(self):
        return 1


class IterRaises:
    """Asking for an iterator fails: taken as a single value, hashing like 3."""

    def __iter__(self):
        raise RuntimeError("no iterator")

    def __hash__(self):
        return 3


MARKER = Item(tag="marker")


def make_objects():
    """name -> object, in creation order."""
    return {
        "o1": Item(a=1, b="p", _hidden=1),
        "o2": Item(a=2, b="q"),
        "o3": Item(a=3, b="p"),
        "xy": Item(a="xy"),
        "x": Item(a="x"),
        "y": Item(a="y"),
        "n120": Item(a=120),
        "n121": Item(a=121),
        "none": Item(a=None),
        "zero": Item(a=0, b="p"),
        "held": Item(a=MARKER),
    }


def limited(values):
    yield from values


# (keyword factory, expected names). Factories make generators afresh for every call.
CASES = [
    ("no keywords", lambda: {}, []),
    ("empty list", lambda: {"a": []}, []),
    ("empty list with another keyword", lambda: {"a": [], "b": "p"}, []),
    ("list", lambda: {"a": [1, 2]}, ["o1", "o2"]),
    ("list out of order", lambda: {"a": [3, 1, 3]}, ["o1", "o3"]),
    ("tuple", lambda: {"a": (2, 3)}, ["o2", "o3"]),
    ("range", lambda: {"a": range(1, 3)}, ["o1", "o2"]),
    ("set", lambda: {"a": {1, 3}}, ["o1", "o3"]),
    ("frozenset", lambda: {"a": frozenset({2})}, ["o2"]),
    ("dict gives its keys", lambda: {"a": {1: "x", 3: "y"}}, ["o1", "o3"]),
    ("dict values are not used", lambda: {"a": {7: 1}}, []),
    ("generator", lambda: {"a": limited([2, 3])}, ["o2", "o3"]),
    ("iterator", lambda: {"a": iter([121])}, ["n121"]),
    ("str is one value", lambda: {"a": "xy"}, ["xy"]),
    ("one-letter str", lambda: {"a": "x"}, ["x"]),
    ("bytes give integers", lambda: {"a": b"xy"}, ["n120", "n121"]),
    ("bytearray gives integers", lambda: {"a": bytearray(b"x")}, ["n120"]),
    ("repeated value", lambda: {"a": (1, 1)}, ["o1"]),
    ("int", lambda: {"a": 1}, ["o1"]),
    ("float with the hash of 1", lambda: {"a": 1.0}, ["o1"]),
    ("bool with the hash of 1", lambda: {"a": True}, ["o1"]),
    ("non-iterable object", lambda: {"a": OneValue()}, ["o1"]),
    ("iterator request that raises", lambda: {"a": IterRaises()}, ["o3"]),
    ("None", lambda: {"a": None}, ["none"]),
    ("Indexable is one value", lambda: {"a": MARKER}, ["held"]),
    ("unhashable item is key 0", lambda: {"a": [[5, 6]]}, ["zero"]),
    ("two keywords intersect", lambda: {"a": [1, 2, 3, 0], "b": "p"}, ["o1", "o3", "zero"]),
    ("keyword order does not matter", lambda: {"b": "p", "a": [1, 2, 3, 0]}, ["o1", "o3", "zero"]),
    ("value nobody holds", lambda: {"a": 1, "b": "nope"}, []),
    ("missing attribute", lambda: {"missing": 1}, []),
    ("missing attribute with a match", lambda: {"a": 1, "missing": 1}, []),
    ("missing attribute first", lambda: {"missing": [], "a": 1}, []),
    ("underscore keyword", lambda: {"_hidden": 1}, []),
    ("underscore keyword with a match", lambda: {"a": 1, "_hidden": 1}, []),
]


def select(method, idx, kwargs):
    """The objects a keyword method selects, as a list."""
    if method == "get_by_attribute":
        return idx.get_by_attribute(**kwargs)
    if method == "Index.reduced":
        return idx.reduced(**kwargs).collect()
    if method == "FilteredIndex.reduced":
        return idx.reduced_query(PyQueryExpr.and_()).reduced(**kwargs).collect()
    raise AssertionError(method)


METHODS = ["get_by_attribute", "Index.reduced", "FilteredIndex.reduced"]


@pytest.mark.parametrize("name, make_kwargs, expected", CASES, ids=[c[0] for c in CASES])
def test_keyword_selection(name, make_kwargs, expected):
    objs = make_objects()
    idx = Index()
    idx.add_object_many(list(objs.values()))
    for method in METHODS:
        assert select(method, idx, make_kwargs()) == [objs[n] for n in expected], method


def everything_by_a(idx, objs):
    """What get_by_attribute finds for every value of "a" in use."""
    return {n: idx.get_by_attribute(a=[o.a]) for n, o in objs.items()}


@pytest.mark.parametrize("name, make_kwargs, expected", CASES, ids=[c[0] for c in CASES])
def test_reduce_keeps_exactly_the_selection(name, make_kwargs, expected):
    objs = make_objects()
    idx = Index()
    idx.add_object_many(list(objs.values()))
    idx.reduce(**make_kwargs())
    kept = [objs[n] for n in expected]
    for n, o in objs.items():
        assert idx.get_by_attribute(a=[o.a]) == [k for k in kept if hash(k.a) == hash(o.a)], n
    assert idx.collect() == list(objs.values())


def fails_part_way():
    yield 1
    raise ValueError("generator failed")


def fails_with_type_error():
    yield 2
    raise TypeError("plain text")


FAILURES = [
    ("generator raising", lambda: {"a": fails_part_way()}, ValueError, "generator failed"),
    ("TypeError passes unwrapped", lambda: {"a": fails_with_type_error()}, TypeError, "^plain text$"),
    ("int beyond 64 bits", lambda: {"a": 2**63}, OverflowError, None),
    ("int below 64 bits", lambda: {"a": -(2**63) - 1}, OverflowError, None),
    ("big int inside a list", lambda: {"a": [1, 2**63]}, OverflowError, None),
    ("big int with a valid keyword", lambda: {"b": "p", "a": (2**64,)}, OverflowError, None),
    ("str without UTF-8", lambda: {"a": "\ud800"}, UnicodeEncodeError, None),
]


@pytest.mark.parametrize("name, make_kwargs, error, message", FAILURES, ids=[f[0] for f in FAILURES])
def test_conversion_failures_reach_the_caller_and_change_nothing(name, make_kwargs, error, message):
    objs = make_objects()
    idx = Index()
    idx.add_object_many(list(objs.values()))
    before = everything_by_a(idx, objs)
    for method in METHODS:
        with pytest.raises(error, match=message):
            select(method, idx, make_kwargs())
    with pytest.raises(error, match=message):
        idx.reduce(**make_kwargs())
    assert everything_by_a(idx, objs) == before
    assert idx.get_by_attribute(b="p") == [objs["o1"], objs["o3"], objs["zero"]]


@pytest.mark.parametrize("value", [2**63 - 1, -(2**63)])
def test_extreme_64_bit_keywords_are_accepted(value):
    one, extreme = Item(a=1), Item(a=value)
    idx = Index()
    idx.add_object_many([one, extreme])
    assert idx.get_by_attribute(a=value) == [extreme]
    assert idx.get_by_attribute(a=[value, 1]) == [one, extreme]
