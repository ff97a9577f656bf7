"""Hostile input to every callable: a clear Python exception (or success), never a crash.

One table of cases covers the module function, the test hooks, every method of
Index, FilteredIndex and PyQueryExpr and every slot of Indexable: wrong types,
missing and extra arguments, unknown keywords, lone surrogates, integers
beyond 64 bits, objects whose __hash__ raises, returns extreme values or calls
back into the index, __del__ and __index__ and __len__ that call back,
sequences and generators that fail part-way, huge and deeply nested query
trees, long dotted paths, long and deep chains of objects.

Every case runs against a fresh set of indexes and objects. Afterwards the
case must have raised what the table says (or nothing), never the module's
internal failure; every index must pass the structural check and file every
object exactly as the reference model does; and, unless the case is marked
as one that legitimately changes the objects, every lookup must answer
exactly as before the case.

The cases run in a separate interpreter, one after another; if one crashes or
hangs that interpreter, it is reported as that case's failure and a new
interpreter goes on with the next case.
"""

import collections
import copy
import json
import os
import pathlib
import pickle
import re
import subprocess
import sys
import traceback
import weakref

import pytest

import Quillmarsh
from Quillmarsh import FilteredIndex, Index, Indexable, PyQueryExpr as Q


class Item(Indexable):
    pass


class MyInt(int):
    pass


class MyStr(str):
    pass


ANY = "works or raises an ordinary exception"
Case = collections.namedtuple("Case", "name run expect match changes", defaults=(None, False))
CASES = []


def case(name, expect=None, match=None, changes=False):
    """Registers `run(ctx)` as a case; `expect` is None (must work), ANY, or exception type(s)."""

    def register(run):
        assert name not in {c.name for c in CASES}, name
        CASES.append(Case(name, run, expect, match, changes))
        return run

    return register


def cases(name, expect, calls, match=None, changes=False):
    """Registers one case per (label, run) of `calls`."""
    for label, run in calls:
        case(f"{name}: {label}", expect, match, changes)(run)


# --- the world each case runs against ---

POOL = [1, 2, True, 2**63 - 1, -(2**63), 1.5, -0.0, float("inf"), "x", "y", "", None, 0]
ATTRS = ["a", "b", "f", "child", "name"]


class Ctx:
    def __init__(self):
        self.kid = Item(name="k", a=1)
        self.objs = [
            Item(a=1, b="x", f=1.5, child=self.kid),
            Item(a=2, b="y", f=-0.0, child=None),
            Item(a=2**63 - 1, b="", f=float("inf"), child=self.kid),
            Indexable(a=True, b=None, f=-(2**63), _hidden=[1]),
            Item(a=0, b="x", f=2, child=Item(name="deep", child=self.kid)),
        ]
        self.idx = Index()
        self.idx.add_object_many(self.objs)
        self.other = Index()
        self.other.add_object_many(self.objs[1:])
        self.view = self.idx.reduced_query(Q.ge("f", -1))
        self.loose = Item(a=1)  # in no index
        self.scratch = Index()  # an index no answer looks at

    def answers(self):
        def ids(objs):
            return tuple(id(o) for o in objs)

        out = [ids(self.idx.collect()), ids(self.other.collect()), ids(self.view.collect())]
        for index in (self.idx, self.other):
            for attr in ATTRS:
                for value in POOL + [self.kid]:
                    out.append(ids(index.get_by_attribute(**{attr: [value]})))
            for q in (Q.ge("f", 0), Q.lt("a", 3), Q.eq("child.name", "k"), Q.ne("b", "x"), Q.in_("a", [1, 2]),
                      Q.eq("child.child.name", "k"), Q.bt("f", -1, 1.5), Q.and_()):  # fmt: skip
                out.append(ids(index.reduced_query(q).collect()))
        out.append(ids(self.view.reduced(a=[1, 2, 0]).collect()))
        out.append(ids(self.view.reduced_query(Q.eq("child.name", "k")).collect()))
        return out

    def check_exact(self):
        """Every index files its objects exactly as the model does with their current values."""
        from model import Model

        model = Model()
        for o in in_creation_order(reachable(self.idx.collect() + self.other.collect())):
            names = [n for n in ATTRS if hasattr(o, n)]
            model.new_object(o, {n: getattr(o, n) for n in names})
        for index in (self.idx, self.other):
            Quillmarsh._verify(index)
            core = model.new_index()
            model.add_object_many(core, index.collect())
            for attr in ATTRS:
                for value in POOL + [self.kid]:
                    got = index.get_by_attribute(**{attr: [value]})
                    assert got == model.get_by_attribute(core, {attr: [value]}), (attr, value)
            for q in (("ge", "f", 0), ("lt", "a", 3), ("eq", "child.name", "k"), ("ne", "b", "x")):
                assert index.reduced_query(getattr(Q, q[0])(*q[1:])).collect() == \
                    model.reduced_query(core, q).collect(), q  # fmt: skip


def reachable(objs):
    """The objects and every Indexable they hold under the attributes the checks look at."""
    found, todo = {}, list(objs)
    while todo:
        o = todo.pop()
        if id(o) not in found:
            found[id(o)] = o
            todo += [v for n in ATTRS if isinstance(v := getattr(o, n, None), Indexable)]
    return list(found.values())


def in_creation_order(objs):
    """An index lists the objects it holds in creation order."""
    everything = Index()
    everything.add_object_many(objs)
    return everything.collect()


def boom_after(n):
    """A generator that yields n items and then raises."""
    for i in range(n):
        yield i
    raise ValueError("part-way")


class Callback:
    """A value whose hash, equality, index and deletion can call back into the index."""

    def __init__(self, on_hash=None, on_eq=None, on_index=None, on_del=None, hash_value=12345):
        self.on_hash, self.on_eq, self.on_index, self.on_del, self.hash_value = on_hash, on_eq, on_index, on_del, hash_value

    def __hash__(self):
        if self.on_hash:
            self.on_hash()
        return self.hash_value

    def __eq__(self, other):
        if self.on_eq:
            self.on_eq()
        return self is other

    def __index__(self):
        if self.on_index:
            self.on_index()
        return 3

    def __del__(self):
        if self.on_del:
            self.on_del()


class RaisingHash:
    def __init__(self, error):
        self.error = error

    def __hash__(self):
        raise self.error


class ReturningHash:
    def __init__(self, value):
        self.value = value

    def __hash__(self):
        return self.value


class Sequence:
    """A sequence with a chosen length and items, whose item access can fail or call back."""

    def __init__(self, items, length=None, fail_at=None, on_item=None):
        self.items, self.length, self.fail_at, self.on_item = items, length, fail_at, on_item

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        if self.on_item:
            self.on_item()
        if i == self.fail_at:
            raise KeyError("item")
        return self.items[i]


def deep(make, depth):
    q = Q.eq("a", 1)
    for _ in range(depth):
        q = make(q)
    return q


def chain(length, cls=Item):
    head = node = cls(name="0")
    for n in range(1, length):
        nxt = cls(name=str(n))
        node.next = nxt
        node = nxt
    return head, node


# --- wrong types, arguments and keywords, for every callable ---

WRONG = {
    "None": lambda c: None, "int": lambda c: 5, "float": lambda c: 2.5, "str": lambda c: "s", "bytes": lambda c: b"b",
    "list": lambda c: [], "dict": lambda c: {}, "object": lambda c: object(), "class": lambda c: Index,
    "Indexable": lambda c: c.loose, "Index": lambda c: c.scratch, "view": lambda c: c.view,
    "query": lambda c: Q.eq("a", 1), "nan": lambda c: float("nan"),
}  # fmt: skip


def wrong_for(accepted):
    return [(k, v) for k, v in WRONG.items() if k not in accepted]


for label, make in wrong_for({"Indexable"}):
    case(f"add_object({label})", TypeError, r"^argument 'py_ref': ")(lambda c, m=make: c.idx.add_object(m(c)))
for label, make in wrong_for({"list"}):
    case(f"add_object_many({label})", TypeError, r"^argument 'objs': ")(lambda c, m=make: c.idx.add_object_many(m(c)))
for label, make in wrong_for({"Indexable", "list"}):
    case(f"add_object_many([o, {label}])", TypeError, r"^argument 'objs': ")(
        lambda c, m=make: c.idx.add_object_many([c.loose, m(c)]))
for label, make in wrong_for({"Index"}):
    case(f"union_with({label})", TypeError, r"^argument 'other': ")(lambda c, m=make: c.idx.union_with(m(c)))
for label, make in wrong_for({"query"}):
    case(f"Index.reduced_query({label})", TypeError, r"^argument 'query': ")(lambda c, m=make: c.idx.reduced_query(m(c)))
    case(f"FilteredIndex.reduced_query({label})", TypeError, r"^argument 'query': ")(
        lambda c, m=make: c.view.reduced_query(m(c)))
    case(f"and_(q, {label})", TypeError, r"^argument 'exprs': ")(lambda c, m=make: Q.and_(Q.eq("a", 1), m(c)))
    case(f"or_({label})", TypeError, r"^argument 'exprs': ")(lambda c, m=make: Q.or_(m(c)))
    case(f"not_({label})", TypeError, r"^argument 'exprs': ")(lambda c, m=make: Q.not_(m(c)))
for label, make in wrong_for({"str"}):
    for op in ("eq", "ne", "gt", "ge", "lt", "le"):
        case(f"{op}(attr={label})", TypeError, r"^argument 'attr': ")(lambda c, m=make, op=op: getattr(Q, op)(m(c), 1))
    case(f"bt(attr={label})", TypeError, r"^argument 'attr': ")(lambda c, m=make: Q.bt(m(c), 1, 2))
    case(f"in_(attr={label})", TypeError, r"^argument 'attr': ")(lambda c, m=make: Q.in_(m(c), [1]))
for label, make in wrong_for({"list", "str", "bytes"}):
    case(f"in_(values={label})", TypeError, r"^argument 'values': ")(lambda c, m=make: Q.in_("a", m(c)))
case("in_(values=str)", TypeError, r"a str is not taken as a sequence")(lambda c: Q.in_("a", "ab"))
for label, make in wrong_for({"int"}):
    case(f"sum_as_string({label}, 1)", (TypeError, OverflowError))(lambda c, m=make: Quillmarsh.sum_as_string(m(c), 1))
for label, make in wrong_for({"Index"}):
    case(f"_verify({label})", TypeError)(lambda c, m=make: Quillmarsh._verify(m(c)))
for label in ("str", "float", "None", "list"):
    case(f"_set_next_id({label})", TypeError)(lambda c, m=WRONG[label]: Quillmarsh._set_next_id(m(c)))
case("_set_next_id(-1)", OverflowError)(lambda c: Quillmarsh._set_next_id(-1))
case("_set_next_id(2**64)", OverflowError)(lambda c: Quillmarsh._set_next_id(2**64))

ARITY = [
    ("Index(1)", lambda c: Index(1)),
    ("Index(x=1)", lambda c: Index(x=1)),
    ("add_object()", lambda c: c.idx.add_object()),
    ("add_object(o, o)", lambda c: c.idx.add_object(c.loose, c.loose)),
    ("add_object(o, py_ref=o)", lambda c: c.idx.add_object(c.loose, py_ref=c.loose)),
    ("add_object(obj=o)", lambda c: c.idx.add_object(obj=c.loose)),
    ("add_object_many()", lambda c: c.idx.add_object_many()),
    ("add_object_many([], [])", lambda c: c.idx.add_object_many([], [])),
    ("get_by_attribute(1)", lambda c: c.idx.get_by_attribute(1)),
    ("reduce({'a': 1})", lambda c: c.idx.reduce({"a": 1})),
    ("Index.reduced(1, a=1)", lambda c: c.idx.reduced(1, a=1)),
    ("Index.reduced_query()", lambda c: c.idx.reduced_query()),
    ("Index.reduced_query(q, q)", lambda c: c.idx.reduced_query(Q.and_(), Q.and_())),
    ("Index.reduced_query(q, query=q)", lambda c: c.idx.reduced_query(Q.and_(), query=Q.and_())),
    ("Index.collect(1)", lambda c: c.idx.collect(1)),
    ("union_with()", lambda c: c.idx.union_with()),
    ("union_with(other, other)", lambda c: c.idx.union_with(c.other, c.other)),
    ("FilteredIndex()", lambda c: FilteredIndex()),
    ("FilteredIndex.reduced(1)", lambda c: c.view.reduced(1)),
    ("FilteredIndex.reduced_query(x=q)", lambda c: c.view.reduced_query(x=Q.and_())),
    ("FilteredIndex.collect(1)", lambda c: c.view.collect(1)),
    ("rebase(1)", lambda c: c.view.rebase(1)),
    ("rebase(x=1)", lambda c: c.view.rebase(x=1)),
    ("PyQueryExpr()", lambda c: Q()),
    ("eq('a')", lambda c: Q.eq("a")),
    ("eq('a', 1, 2)", lambda c: Q.eq("a", 1, 2)),
    ("eq('a', attr='a')", lambda c: Q.eq("a", attr="a")),
    ("eq('a', 1, x=1)", lambda c: Q.eq("a", 1, x=1)),
    ("bt('a')", lambda c: Q.bt("a")),
    ("in_()", lambda c: Q.in_()),
    ("and_(exprs=q)", lambda c: Q.and_(exprs=Q.and_())),
    ("not_()", lambda c: Q.not_()),
    ("not_(q, q)", lambda c: Q.not_(Q.and_(), Q.and_())),
    ("sum_as_string(1)", lambda c: Quillmarsh.sum_as_string(1)),
    ("sum_as_string(1, 2, 3)", lambda c: Quillmarsh.sum_as_string(1, 2, 3)),
    ("sum_as_string(a=1, c=2)", lambda c: Quillmarsh.sum_as_string(a=1, c=2)),
    ("_verify()", lambda c: Quillmarsh._verify()),
    ("get_by_attribute(**{1: 2})", lambda c: c.idx.get_by_attribute(**{1: 2})),
]
cases("arguments", TypeError, ARITY)

# Methods called on the wrong kind of receiver.
cases("receiver", TypeError, [
    ("Index.collect(5)", lambda c: Index.collect(5)),
    ("Index.add_object(view, o)", lambda c: Index.add_object(c.view, c.loose)),
    ("Index.union_with(view, index)", lambda c: Index.union_with(c.view, c.idx)),
    ("FilteredIndex.rebase(index)", lambda c: FilteredIndex.rebase(c.idx)),
    ("FilteredIndex.reduced(index)", lambda c: FilteredIndex.reduced(c.idx, a=1)),
    ("Indexable.__new__(Index)", lambda c: Indexable.__new__(Index)),
    ("Indexable.__new__(int)", lambda c: Indexable.__new__(int)),
    ("Indexable.__setattr__(5, 'a', 1)", lambda c: Indexable.__setattr__(5, "a", 1)),
    ("Indexable.__setattr__(o, 5, 1)", lambda c: Indexable.__setattr__(c.objs[0], 5, 1)),
    ("Indexable.__getattribute__(o, 5)", lambda c: Indexable.__getattribute__(c.objs[0], 5)),
    ("Indexable.__dir__(5)", lambda c: Indexable.__dir__(5)),
    ("Indexable.__repr__(index)", lambda c: Indexable.__repr__(c.idx)),
    ("weakref to an Index", lambda c: weakref.ref(c.idx)),
    ("weakref to a plain Indexable", lambda c: weakref.ref(c.objs[3])),
    ("Index() < Index()", lambda c: Index() < Index()),
])  # fmt: skip

cases("copying", ANY, [
    ("copy.copy(Index)", lambda c: copy.copy(c.idx)),
    ("copy.deepcopy(Index)", lambda c: copy.deepcopy(c.idx)),
    ("pickle Index", lambda c: pickle.dumps(c.idx)),
    ("copy.copy(view)", lambda c: copy.copy(c.view)),
    ("pickle view", lambda c: pickle.dumps(c.view)),
    ("copy.copy(query)", lambda c: copy.copy(Q.eq("a", 1))),
    ("pickle query", lambda c: pickle.dumps(Q.eq("a", 1))),
    ("copy.copy(Indexable)", lambda c: copy.copy(c.objs[3])),
    ("copy.copy(subclass instance)", lambda c: copy.copy(c.objs[0])),
    ("copy.deepcopy(subclass instance)", lambda c: copy.deepcopy(c.objs[0])),
    ("pickle subclass instance", lambda c: pickle.dumps(c.objs[0])),
    ("object.__setattr__ on an indexed object", lambda c: object.__setattr__(c.objs[0], "zz", 1)),
    ("object.__getattribute__ on an indexed object", lambda c: object.__getattribute__(c.objs[0], "a")),
])  # fmt: skip

case("delete an attribute", AttributeError, r"can't delete attribute")(lambda c: delattr(c.objs[0], "a"))
case("delete a missing attribute", AttributeError, r"can't delete attribute")(lambda c: delattr(c.objs[0], "zz"))

# --- text that is not UTF-8 ---

SURROGATE = "a\ud800b"
cases("surrogates", UnicodeEncodeError, [
    ("Indexable(a=s)", lambda c: Item(a=SURROGATE)),
    ("o.a = s", lambda c: setattr(c.objs[0], "a", SURROGATE)),
    ("setattr(o, s, 1)", lambda c: setattr(c.objs[0], SURROGATE, 1)),
    ("get_by_attribute(a=s)", lambda c: c.idx.get_by_attribute(a=SURROGATE)),
    ("get_by_attribute(a=[1, s])", lambda c: c.idx.get_by_attribute(a=[1, SURROGATE])),
    ("get_by_attribute(**{s: 1})", lambda c: c.idx.get_by_attribute(**{SURROGATE: 1})),
    ("reduce(a=[1, s])", lambda c: c.idx.reduce(a=[1, SURROGATE])),
    ("reduce(**{s: 1})", lambda c: c.idx.reduce(**{SURROGATE: 1})),
    ("Index.reduced(b=s)", lambda c: c.idx.reduced(b=SURROGATE)),
    ("FilteredIndex.reduced(b=(s,))", lambda c: c.view.reduced(b=(SURROGATE,))),
    ("eq(s, 1)", lambda c: Q.eq(SURROGATE, 1)),
    ("eq(str subclass s, 1)", lambda c: Q.eq(MyStr(SURROGATE), 1)),
    ("ne('a', s)", lambda c: Q.ne("a", SURROGATE)),
    ("bt('a', 1, s)", lambda c: Q.bt("a", 1, SURROGATE)),
    ("in_('a', ['x', s])", lambda c: Q.in_("a", ["x", SURROGATE])),
])  # fmt: skip
case("surrogates: Indexable(**{s: 1}) skips the name")(lambda c: Item(**{SURROGATE: 1, "a": 1}))
case("surrogates: getattr(o, s)", AttributeError)(lambda c: getattr(c.objs[0], SURROGATE))
case("surrogates: a str subclass holding them is an unknown value", changes=True)(
    lambda c: setattr(c.objs[1], "b", MyStr(SURROGATE)))
case("surrogates: bytes with invalid UTF-8 as a value")(lambda c: c.idx.get_by_attribute(b=[b"\xff\xfe"]))

# --- integers beyond 64 bits ---

for label, big in {"2**63": 2**63, "-2**63-1": -(2**63) - 1, "2**64": 2**64, "10**100": 10**100}.items():
    cases(f"int {label}", OverflowError, [
        ("Indexable", lambda c, big=big: Item(a=big)),
        ("assignment", lambda c, big=big: setattr(c.objs[0], "f", big)),
        ("get_by_attribute", lambda c, big=big: c.idx.get_by_attribute(a=big)),
        ("get_by_attribute in a list", lambda c, big=big: c.idx.get_by_attribute(a=[1, big])),
        ("reduce", lambda c, big=big: c.idx.reduce(a=[1, big])),
        ("Index.reduced", lambda c, big=big: c.idx.reduced(f=big)),
        ("FilteredIndex.reduced", lambda c, big=big: c.view.reduced(f=big)),
        ("eq", lambda c, big=big: Q.eq("a", big)),
        ("ge", lambda c, big=big: Q.ge("a", big)),
        ("bt lower", lambda c, big=big: Q.bt("a", big, 1)),
        ("bt upper", lambda c, big=big: Q.bt("a", 1, big)),
        ("in_", lambda c, big=big: Q.in_("a", [1, big])),
        ("sum_as_string", lambda c, big=big: Quillmarsh.sum_as_string(big, 1)),
    ])  # fmt: skip
cases("int subclass beyond 64 bits is an unknown value", None, [
    ("lookup", lambda c: c.idx.get_by_attribute(a=MyInt(2**100))),
    ("query", lambda c: c.idx.reduced_query(Q.gt("a", MyInt(2**100))).collect()),
    ("filed", lambda c: c.scratch.add_object(Item(a=MyInt(2**100)))),
])  # fmt: skip
case("sum_as_string(2**32, 0)", OverflowError)(lambda c: Quillmarsh.sum_as_string(2**32, 0))
case("sum_as_string(-1, 1)", OverflowError)(lambda c: Quillmarsh.sum_as_string(-1, 1))
case("sum_as_string(True, 2**32 - 1)")(lambda c: Quillmarsh.sum_as_string(True, 2**32 - 1))

# --- hashes that fail, are extreme, or call back ---

HASHES = {
    "raises ValueError": lambda: RaisingHash(ValueError("no hash")),
    "raises RecursionError": lambda: RaisingHash(RecursionError()),
    "raises SystemExit": lambda: RaisingHash(SystemExit(3)),
    "returns 2**63-1": lambda: ReturningHash(2**63 - 1),
    "returns -2**63": lambda: ReturningHash(-(2**63)),
    "returns 2**200": lambda: ReturningHash(2**200),
    "returns -1": lambda: ReturningHash(-1),
    "returns a str": lambda: ReturningHash("no int"),
    "unhashable": lambda: [1, 2],
}
for label, make in HASHES.items():
    cases(f"hash {label}", None, [
        ("Indexable", lambda c, m=make: c.scratch.add_object(Item(a=m()))),
        ("assignment to a loose object", lambda c, m=make: setattr(c.loose, "a", m())),
        ("get_by_attribute", lambda c, m=make: c.idx.get_by_attribute(a=[m()], b=[m(), "x"])),
        ("reduced", lambda c, m=make: c.view.reduced(a=[m()]).collect()),
        ("query", lambda c, m=make: c.idx.reduced_query(Q.or_(Q.eq("a", m()), Q.in_("b", [m()]), Q.gt("f", m()))).collect()),
    ])  # fmt: skip
    case(f"hash {label}: assignment to an indexed object", changes=True)(
        lambda c, m=make: setattr(c.objs[1], "b", m()))


def hook(action, *args):
    """A value whose hash runs `action(*args)`."""
    return Callback(on_hash=lambda: action(*args))


# What a hash may try on the very index whose call is converting it: reads
# work, writes meet the access the call holds, and that error stays inside the
# hash (a failed hash is the key 0), so the index must be left as it was.
REENTRY = {
    "queries": lambda c, target: target.reduced_query(Q.eq("child.name", "k")).collect(),
    "looks up": lambda c, target: target.get_by_attribute(a=1),
    "registers into": lambda c, target: target.add_object(c.loose),
    "reduces": lambda c, target: target.reduce(a=[1, 2]),
    "unites": lambda c, target: target.union_with(c.other),
    "rebases a view of": lambda c, target: target.reduced(a=1).rebase().collect(),
    "assigns the value it already has to an object of": lambda c, target: setattr(c.objs[0], "a", 1),
}
for label, action in REENTRY.items():
    cases(f"hash that {label} the index converting it", None, [
        ("get_by_attribute", lambda c, a=action: c.idx.get_by_attribute(a=hook(a, c, c.idx))),
        ("get_by_attribute of a list", lambda c, a=action: c.idx.get_by_attribute(b=["x", hook(a, c, c.idx)])),
        ("Index.reduced", lambda c, a=action: c.idx.reduced(a=[1, hook(a, c, c.idx)]).collect()),
        ("reduce", lambda c, a=action: c.scratch.reduce(a=hook(a, c, c.scratch))),
    ])  # fmt: skip

# A hash run while no index is held may change indexes; they must stay exact.
ELSEWHERE = {
    "registers an object": lambda c: c.idx.add_object(c.loose),
    "assigns an indexed object": lambda c: setattr(c.objs[0], "b", "y"),
    "queries": lambda c: c.idx.reduced_query(Q.eq("child.name", "k")).collect(),
}
for label, action in ELSEWHERE.items():
    cases(f"hash that {label}", None, [
        ("in a constructor", lambda c, a=action: Item(a=hook(a, c))),
        ("in a query constructor", lambda c, a=action: c.idx.reduced_query(Q.in_("a", [1, hook(a, c)])).collect()),
        ("in FilteredIndex.reduced", lambda c, a=action: c.view.reduced(a=hook(a, c)).collect()),
        ("in an assignment", lambda c, a=action: setattr(c.loose, "x", hook(a, c))),
    ], changes=True)  # fmt: skip
case("hash that assigns the attribute being assigned", changes=True)(
    lambda c: setattr(c.objs[0], "b", Callback(on_hash=lambda: setattr(c.objs[0], "b", "inner"))))
case("hash that registers the object being assigned into another index", changes=True)(
    lambda c: setattr(c.loose, "a", Callback(on_hash=lambda: c.other.add_object(c.loose))))
case("hash that assigns the object being constructed's future holder", changes=True)(
    lambda c: setattr(c.objs[1], "child", Item(name="new", x=Callback(on_hash=lambda: setattr(c.objs[1], "child", 5)))))
case("eq that calls back is never needed")(
    lambda c: c.idx.get_by_attribute(a=[Callback(on_eq=lambda: c.idx.reduce(a=1), hash_value=1)]))
case("__index__ that queries the index")(
    lambda c: Quillmarsh.sum_as_string(Callback(on_index=lambda: c.idx.reduced_query(Q.and_()).collect()), 1))
case("__index__ that registers into the index", changes=True)(
    lambda c: Quillmarsh.sum_as_string(Callback(on_index=lambda: c.idx.add_object(c.loose)), 1))


def released_value(c, action):
    """Assigns to an indexed object a value whose __del__ runs `action` when it is replaced."""
    c.objs[1].b = Callback(on_del=lambda: action(c), hash_value=hash("y"))
    c.objs[1].b = "y"


DEL_ACTIONS = {
    "queries": lambda c: c.idx.reduced_query(Q.eq("child.name", "k")).collect(),
    "assigns": lambda c: setattr(c.objs[0], "a", 1),
    "registers": lambda c: c.idx.add_object(c.loose),
    "reduces": lambda c: c.scratch.reduce(a=1),
    "raises": lambda c: 1 / 0,
    "assigns to the same attribute again": lambda c: setattr(c.objs[1], "b", "z"),
}
for label, action in DEL_ACTIONS.items():
    case(f"__del__ of a replaced value that {label}", changes=True)(lambda c, a=action: released_value(c, a))
def released_value_of_loose_object(c):
    """As released_value, on an object in no index."""
    c.loose.b = Callback(on_del=lambda: setattr(c.loose, "b", "z"))
    c.loose.b = "y"
    assert c.loose.b == "z"


case("__del__ of a value replaced on an object in no index that assigns to it again", changes=True)(
    released_value_of_loose_object)


def drop_index_whose_values_call_back(c):
    for _ in range(3):
        c.scratch.add_object(Item(a=Callback(on_del=lambda: c.idx.reduced_query(Q.and_()).collect())))
    c.scratch = Index()


case("__del__ of values released with their index that query another")(drop_index_whose_values_call_back)

# --- sequences and generators that fail or call back part-way ---

cases("failing iteration", (ValueError, KeyError, OverflowError), [
    ("get_by_attribute(a=generator)", lambda c: c.idx.get_by_attribute(a=boom_after(2))),
    ("get_by_attribute(b='x', a=generator)", lambda c: c.idx.get_by_attribute(b="x", a=boom_after(1))),
    ("reduce(a=generator)", lambda c: c.idx.reduce(a=boom_after(3))),
    ("Index.reduced(a=generator)", lambda c: c.idx.reduced(a=boom_after(0))),
    ("FilteredIndex.reduced(a=generator)", lambda c: c.view.reduced(a=boom_after(2))),
    ("add_object_many(sequence failing at 1)", lambda c: c.idx.add_object_many(Sequence([c.loose, c.loose], fail_at=1))),
    ("in_(sequence failing at 2)", lambda c: Q.in_("a", Sequence([1, 2, 3], fail_at=2))),
    ("and_(*generator)", lambda c: Q.and_(*(Q.eq("a", i) for i in boom_after(2)))),
])  # fmt: skip
cases("capacity hints", (None, MemoryError), [
    ("add_object_many(len 2**40, one item)", lambda c: c.scratch.add_object_many(Sequence([c.loose], length=2**40))),
    ("add_object_many(len sys.maxsize, one item)", lambda c: c.scratch.add_object_many(Sequence([c.loose], length=sys.maxsize))),
    ("in_(len sys.maxsize, one item)", lambda c: Q.in_("a", Sequence([1], length=sys.maxsize))),
    ("add_object_many(len 0, two items)", lambda c: c.scratch.add_object_many(Sequence([c.loose, c.kid], length=0))),
])  # fmt: skip
case("add_object_many(sequence whose len raises) takes the length as 0", changes=True)(
    lambda c: c.idx.add_object_many(Sequence([c.loose], length=OverflowError())))
case("add_object_many(sequence that registers into the same index)", RuntimeError, r"^Already borrowed$")(
    lambda c: c.idx.add_object_many(Sequence([c.loose], on_item=lambda: c.idx.add_object(c.loose))))
case("add_object_many(sequence that queries the same index)", RuntimeError, r"^Already mutably borrowed$")(
    lambda c: c.idx.add_object_many(Sequence([c.loose], on_item=lambda: c.idx.collect())))
case("add_object_many(sequence that assigns to its items)", changes=True)(
    lambda c: c.other.add_object_many(Sequence([c.objs[0]], on_item=lambda: setattr(c.objs[0], "b", "z"))))
case("in_(sequence that reduces an index)", changes=False)(
    lambda c: Q.in_("a", Sequence([1], on_item=lambda: c.scratch.reduce(a=1))))
case("keyword value: a dict gives its keys")(lambda c: c.idx.get_by_attribute(a={1: "x", 2: "y"}))
case("keyword value: an iterable Indexable subclass is iterated")(
    lambda c: c.idx.get_by_attribute(a=type("Iterable", (Indexable,), {"__iter__": lambda self: iter([1, 2])})()))
case("keyword value: __iter__ that raises is one value")(
    lambda c: c.idx.get_by_attribute(a=type("BadIter", (), {"__iter__": lambda self: 1 / 0})()))
case("keyword value: a large range")(lambda c: c.idx.get_by_attribute(a=range(100_000)))

# --- huge and deep query trees, long paths ---

for label, make in {"and_": lambda q: Q.and_(q), "or_": lambda q: Q.or_(q), "not_": Q.not_,
                    "mixed": lambda q: Q.and_(Q.not_(Q.or_(q)))}.items():  # fmt: skip
    depth = 999 if label != "mixed" else 333
    case(f"query {label} nested {depth} deep")(
        lambda c, m=make, d=depth: (c.idx.reduced_query(deep(m, d)).collect(), c.view.reduced_query(deep(m, d)).collect(),
                                    repr(deep(m, d))))  # fmt: skip
    case(f"query {label} nested too deep", RecursionError)(lambda c, m=make, d=depth: deep(m, d * 2))
cases("huge queries", None, [
    ("or_ of 100000", lambda c: c.idx.reduced_query(Q.or_(*[Q.eq("a", i) for i in range(100_000)])).collect()),
    ("and_ of 100000", lambda c: c.view.reduced_query(Q.and_(*[Q.ge("f", -i) for i in range(100_000)])).collect()),
    ("in_ of 200000", lambda c: c.idx.reduced_query(Q.in_("a", list(range(200_000)))).collect()),
    ("repr of a wide tree", lambda c: repr(Q.or_(*[Q.in_("a", ["x" * 100] * 10)] * 1000))),
    ("attr of 1 MB", lambda c: c.idx.reduced_query(Q.eq("a" * 1_000_000, 1)).collect()),
    ("path of 100000 segments", lambda c: c.idx.reduced_query(Q.eq("child." * 100_000 + "name", "k")).collect()),
    ("path of dots only", lambda c: c.idx.reduced_query(Q.ne("." * 10_000, 1)).collect()),
    ("keyword of 1 MB", lambda c: c.idx.get_by_attribute(**{"a" * 1_000_000: 1})),
])  # fmt: skip

# --- long and deep chains of objects ---


def filed_chain(c, length):
    head, tail = chain(length)
    c.scratch.add_object(head)
    return head, tail


case("chain of 1000 objects filed")(lambda c: filed_chain(c, 1000))
case("chain of 1002 objects refused", RecursionError)(lambda c: filed_chain(c, 1002))
case("chain of 1002 objects refused by add_object_many", RecursionError)(
    lambda c: c.scratch.add_object_many([Item(), chain(1002)[0]]))


def view_of_a_dropped_index(head):
    """A view whose index is gone: assignments to `head` are no longer checked by any index."""
    index = Index()
    index.add_object(head)
    return index.reduced_query(Q.and_())


def rebase_after_the_chain_grew(c):
    """A view outlives its index; the chain its objects hold grows; rebase must refuse it."""
    head = Item(name="head")
    view = view_of_a_dropped_index(head)
    head.next = chain(1001)[0]
    c.scratch = view.rebase()


case("rebase of a view whose chain grew too deep", RecursionError)(rebase_after_the_chain_grew)


def rebase_again_after_a_refused_one(c):
    """A refused rebase leaves its view and the objects as they were: once the chain
    is cut back, the same view rebases, and the objects go on filing by assignment."""
    head = Item(name="head")
    view = view_of_a_dropped_index(head)
    first, last = chain(1001)
    head.next = first
    with pytest.raises(RecursionError):
        view.rebase()
    head.next = first.next
    rebased = view.rebase()
    Quillmarsh._verify(rebased)
    last.name = "last"
    assert rebased.reduced_query(Q.eq("next." * 1000 + "name", "last")).collect() == [head]


case("rebase again after a refused one")(rebase_again_after_a_refused_one)


def extend_filed_chain_too_far(c):
    head, tail = filed_chain(c, 1000)
    try:
        tail.next = Item(name="one too many", next=Item())
    except RecursionError:
        assert not hasattr(tail, "next"), "a refused assignment must not be stored"
        c.scratch.reduced_query(Q.and_()).rebase()
        raise


case("assignment extending a filed chain too far", RecursionError)(extend_filed_chain_too_far)


def grow_chain_then_query_and_cut(c):
    """Grows a filed chain one assignment at a time, as a linked list is built, past
    the nesting limit (where filing should refuse); then queries along it and cuts
    it at the head, which must work and leave the index usable."""
    head = tail = Item(name="0")
    c.scratch.add_object(head)
    for n in range(1, 1500):
        nxt = Item(name=str(n))
        try:
            tail.next = nxt
        except RecursionError:
            break
        tail = nxt
    assert c.scratch.reduced_query(Q.eq("next." * int(tail.name) + "name", tail.name)).collect() == [head]
    head.next = None
    Quillmarsh._verify(c.scratch)
    assert c.scratch.get_by_attribute(next=None) == [head]


case("chain grown by assignments, queried along and cut")(grow_chain_then_query_and_cut)
case("chain of 200000 objects dropped")(lambda c: chain(200_000))
case("chain of 200000 objects in lists dropped")(lambda c: chain_in_lists(200_000))
case("chain of 100000 objects through views dropped")(lambda c: chain_of_views(100_000))
case("200000 objects filed at once")(lambda c: c.scratch.add_object_many([Item(a=i % 7) for i in range(200_000)]))
case("object with 10000 attributes filed")(
    lambda c: c.scratch.add_object(Item(**{f"x{i}": i for i in range(10_000)})))
case("index, view and query as attribute values", changes=True)(
    lambda c: [setattr(c.objs[0], "z", v) for v in (c.idx, c.view, Q.eq("a", 1), Index)])
case("assigning an object to its own attribute in a view-only index")(
    lambda c: (c.scratch.add_object(c.loose), c.scratch.reduced_query(Q.and_()).rebase(), setattr(c.loose, "me", c.loose)))


def chain_in_lists(length):
    head = node = Item(name="0")
    for n in range(1, length):
        nxt = Item(name=str(n))
        node.next = [nxt]
        node = nxt
    return head


def chain_of_views(length):
    """Each object holds a view of an index that holds the next object."""
    head = node = Item()
    for _ in range(length):
        nxt = Item()
        idx = Index()
        idx.add_object(nxt)
        node.view = idx.reduced_query(Q.and_())
        node = nxt
    return head


# --- running the table ---


def run_case(c):
    ctx = Ctx()
    before = ctx.answers()
    problems = []
    outcome = None
    try:
        c.run(ctx)
    except BaseException as e:  # noqa: BLE001 - every outcome is judged below
        outcome = e
    expect = c.expect
    if type(outcome).__name__ == "InternalFailure":
        problems.append(f"internal failure: {outcome}")
    elif expect is None or expect == (None, MemoryError):
        if outcome is not None and not (expect and isinstance(outcome, MemoryError)):
            problems.append(f"raised {outcome!r}, expected to work")
    elif expect == ANY:
        if outcome is not None and not isinstance(outcome, Exception):
            problems.append(f"raised {outcome!r}")
    elif not isinstance(outcome, expect):
        problems.append(f"raised {outcome!r}, expected {expect}")
    elif c.match and not re.search(c.match, str(outcome)):
        problems.append(f"message {str(outcome)!r} does not match {c.match!r}")
    try:
        if not c.changes and ctx.answers() != before:
            problems.append("the index answers differently afterwards")
        ctx.check_exact()
    except BaseException as e:  # noqa: BLE001
        problems.append(f"afterwards: {type(e).__name__}: {e}\n{traceback.format_exc(limit=3)}")
    return "; ".join(problems) or "ok"


def worker(start):
    import faulthandler

    sys.setrecursionlimit(10_000)
    for i in range(start, len(CASES)):
        print(f"START {i}", flush=True)
        faulthandler.dump_traceback_later(60, exit=True)
        result = run_case(CASES[i])
        faulthandler.cancel_dump_traceback_later()
        print(f"DONE {i} {json.dumps(result)}", flush=True)


@pytest.fixture(scope="module")
def results():
    """Runs every case in a separate interpreter, starting a new one after a crash."""
    tests_dir = pathlib.Path(__file__).resolve().parent
    module_dir = pathlib.Path(Quillmarsh.__file__).resolve().parent
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(module_dir), str(tests_dir)] + [p for p in [env.get("PYTHONPATH")] if p])
    found = {}
    start = 0
    while start < len(CASES):
        code = f"import test_hostile; test_hostile.worker({start})"
        try:
            done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", code], capture_output=True,
                                  text=True, env=env, timeout=600)  # fmt: skip
            stdout, stderr, status = done.stdout, done.stderr, done.returncode
        except subprocess.TimeoutExpired as e:
            stdout, stderr, status = e.stdout or "", e.stderr or "", "timeout"
            stdout = stdout.decode() if isinstance(stdout, bytes) else stdout
            stderr = stderr.decode() if isinstance(stderr, bytes) else stderr
        last = start
        for line in stdout.splitlines():
            word, _, rest = line.partition(" ")
            if word == "START":
                last = int(rest)
            elif word == "DONE":
                n, _, text = rest.partition(" ")
                found[CASES[int(n)].name] = json.loads(text)
        if len(found) == len(CASES):
            break
        if status == 0:
            raise AssertionError(f"the worker stopped early: {stderr[-3000:]}")
        found[CASES[last].name] = f"the interpreter died ({status}) in this case:\n{stderr[-6000:]}"
        start = last + 1
    return found


@pytest.mark.parametrize("name", [c.name for c in CASES])
def test_hostile_input(results, name):
    assert results[name] == "ok", results[name]
