"""No operation leaks a reference or memory, and objects die with their indexes.

Three checks over one table of operations (registration, lookups, assignment,
views, rebase, reduce and union, query building, object creation, and calls
that fail):

- reference counts: after a warm-up, repeating an operation many times leaves
  the reference count of every object and value involved where it was;
- weak references: objects, nested objects, replaced values and query values
  die once the indexes, views and queries that held them are gone (objects
  held in their own attributes are the documented exception: the class takes
  no part in cycle collection, so such a cycle is never freed);
- memory: thousands of repetitions of each operation leave the allocator's
  in-use bytes (mallinfo2, which also sees the module's native allocations)
  and the resident set flat. This runs in a fresh interpreter on the release
  build; under a sanitizer the allocator is the sanitizer's, so it is skipped.
"""

import ctypes
import gc
import os
import pathlib
import subprocess
import sys
import weakref

import pytest

import Quillmarsh
from Quillmarsh import Index, Indexable, PyQueryExpr as Q


class Item(Indexable):
    """Python subclasses have a __weakref__ slot; Indexable itself has none."""


class Token:
    """A value that can be weakly referenced and is counted exactly."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return hash(("token", self.n))


class World:
    """Objects with plain and nested values in two indexes, and values to assign."""

    def __init__(self):
        self.tokens = [Token(n) for n in range(4)]
        self.kids = [Item(name=f"k{j}", tag=self.tokens[j % 4]) for j in range(3)]
        self.objs = [
            Item(a=i % 5, b=str(i % 3), f=i / 2, t=self.tokens[i % 4], child=self.kids[i % 3], _hidden=i)
            for i in range(12)
        ]
        self.idx, self.other = Index(), Index()
        self.idx.add_object_many(self.objs)
        self.other.add_object_many(self.objs[::2])
        self.view = self.idx.reduced(a=[1, 2, 3])
        self.query = Q.and_(Q.ge("f", 1), Q.eq("child.name", "k1"), Q.in_("t", self.tokens[:2]))

    def tracked(self):
        # The classes too: every instance holds its class, also one built in reused memory.
        classes = [Q, type(self.view), Index]
        return self.tokens + self.kids + self.objs + [self.idx, self.other, self.view, self.query] + classes


def boom():
    yield 1
    raise ValueError("part-way")


def failing(call, error):
    try:
        call()
    except error:
        return
    raise AssertionError(f"{call} did not raise {error}")


def op_register(w, i):
    idx = Index()
    idx.add_object_many(w.objs + w.objs[:3])
    idx.add_object(w.objs[i % 12])
    idx.add_object(w.kids[0])


def op_lookup(w, i):
    w.idx.get_by_attribute(a=[1, 2], b="1", t=w.tokens)
    w.idx.get_by_attribute(child=w.kids[i % 3])
    w.idx.collect()
    w.view.collect()


def op_assign(w, i):
    o = w.objs[i % 12]
    o.t = w.tokens[(i + 1) % 4]
    o.child = w.kids[(i + 1) % 3]
    o.a = i % 5
    o.f = (i % 7) / 2
    o._hidden = w.tokens[i % 4]
    w.kids[i % 3].tag = w.tokens[i % 4]


def op_views(w, i):
    w.idx.reduced(a=[1, 2], t=w.tokens).reduced(b="1").collect()
    w.idx.reduced_query(w.query).reduced_query(Q.ne("a", i % 5)).collect()
    w.view.reduced_query(Q.bt("f", 0, 3)).reduced(child=w.kids).collect()


def op_rebase(w, i):
    rebased = w.view.rebase()
    rebased.get_by_attribute(child=w.kids)
    rebased.reduced_query(Q.eq("child.name", "k0")).rebase().collect()


def op_reduce_union(w, i):
    idx = Index()
    idx.add_object_many(w.objs)
    idx.reduce(a=[1, 2], t=w.tokens)
    idx.union_with(w.other)
    idx.reduce(child=w.kids[0])
    idx.get_by_attribute(b="1")


def op_queries(w, i):
    q = Q.or_(
        Q.and_(Q.eq("a", w.tokens[0]), Q.bt("f", 1, 2.5), Q.in_("t", w.tokens), Q.not_(Q.lt("a", 3))),
        Q.ne("child.tag", w.tokens[1]),
        Q.gt("x", 2**40),
    )
    repr(q)
    repr(Q.and_(q, q))


def op_objects(w, i):
    o = Item(a=w.tokens[0], child=Item(name="n", t=w.tokens[1]), more=[w.tokens[2]])
    o.b = w.tokens[3]
    dir(o)
    repr(o)
    Indexable(x=w.tokens[0])


def op_failures(w, i):
    failing(lambda: w.idx.get_by_attribute(a=boom()), ValueError)
    failing(lambda: w.idx.reduce(a=[w.tokens[0], 2**64]), OverflowError)
    failing(lambda: w.idx.add_object_many([w.objs[0], 5]), TypeError)
    failing(lambda: w.idx.union_with(w.idx), RuntimeError)
    failing(lambda: Q.in_("a", [w.tokens[0], "\ud800"]), UnicodeEncodeError)
    failing(lambda: Q.and_(w.query, 5), TypeError)
    failing(lambda: Item(a=w.tokens[0], b=2**64), OverflowError)
    failing(lambda: setattr(w.objs[0], "a", 2**64), OverflowError)
    failing(lambda: w.view.reduced_query(Q.gt("child", w.kids[0])), BaseException)  # the internal failure
    failing(lambda: w.idx.reduced_query(Q.bt("f", "x", 1)), BaseException)


OPERATIONS = {f.__name__[3:]: f for f in [
    op_register, op_lookup, op_assign, op_views, op_rebase, op_reduce_union, op_queries, op_objects, op_failures,
]}  # fmt: skip


def settle():
    """Runs the collector and one call that leaves the module (releases deferred references)."""
    gc.collect()
    Index().collect()


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_reference_counts_stay_put(name, capfd):
    op = OPERATIONS[name]
    w = World()
    period = 420  # every operation's choices repeat after this many steps, so the state does too
    for i in range(period):
        op(w, i)
    settle()
    before = [sys.getrefcount(x) for x in w.tracked()]
    for i in range(period, 3 * period):
        op(w, i)
    settle()
    after = [sys.getrefcount(x) for x in w.tracked()]
    changed = [(repr(x), b, a) for x, b, a in zip(w.tracked(), before, after) if a != b]
    assert not changed
    Quillmarsh._verify(w.idx)
    capfd.readouterr()  # the internal failures of op_failures report on stderr


def dies(make):
    """Makes objects, lets them go, and tells which of them are still alive."""
    refs = make()
    settle()
    return [r() for r in refs if r() is not None]


def scenario_indexes_and_views():
    objs = [Item(a=i, child=Item(name="c"), t=Token(i)) for i in range(5)]
    idx, other = Index(), Index()
    idx.add_object_many(objs)
    idx.add_object(objs[0])
    other.add_object_many(objs[1:])
    view = idx.reduced_query(Q.ge("a", 1)).reduced(t=[o.t for o in objs])
    rebased = view.rebase()
    idx.reduce(a=[1, 2])
    idx.union_with(other)
    rebased.reduced_query(Q.eq("child.name", "c")).collect()
    refs = [weakref.ref(x) for o in objs for x in (o, o.child, o.t)]
    del objs, idx, other, view, rebased
    return refs


def scenario_view_outlives_index():
    objs = [Item(a=i, child=Item(name="c")) for i in range(3)]
    idx = Index()
    idx.add_object_many(objs)
    view = idx.reduced_query(Q.ge("a", 0))
    refs = [weakref.ref(x) for o in objs for x in (o, o.child)]
    del idx
    for o in objs:
        o.child.name = "d"  # the nested index is alive through the view and still filed
    del objs
    assert len(view.collect()) == 3
    del view
    return refs


def scenario_replaced_values():
    o = Item(a=Token(0), child=Item(name="old"))
    idx = Index()
    idx.add_object(o)
    refs = [weakref.ref(o.a), weakref.ref(o.child)]
    o.a = Token(1)
    o.child = Item(name="new")
    assert idx.get_by_attribute(child=o.child) == [o]
    return refs


def scenario_query_values():
    values = [Token(i) for i in range(3)] + [Item(name="q")]
    q = Q.or_(Q.in_("a", values[:2]), Q.eq("b", values[2]), Q.ne("c", values[3]))
    idx = Index()
    idx.add_object(Item(a=values[0]))
    idx.reduced_query(q).collect()
    refs = [weakref.ref(v) for v in values]
    del values, q
    return refs


def scenario_deep_chain_of_nested_objects():
    head = Item(name="0")
    node = head
    for n in range(1, 500):
        node.next = Item(name=str(n))
        node = node.next
    idx = Index()
    idx.add_object(head)
    idx.reduced_query(Q.eq("next.next.next.name", "3")).collect()
    refs = [weakref.ref(head), weakref.ref(node)]
    del head, node, idx
    return refs


@pytest.mark.parametrize(
    "scenario",
    [scenario_indexes_and_views, scenario_view_outlives_index, scenario_replaced_values, scenario_query_values,
     scenario_deep_chain_of_nested_objects],
    ids=lambda f: f.__name__[9:],
)  # fmt: skip
def test_objects_die_with_what_held_them(scenario):
    assert dies(scenario) == []


UNDER_SANITIZER = bool(os.environ.get("QUILLMARSH_SANITIZER")) or "san" in os.environ.get("LD_PRELOAD", "")

MEMORY_CHILD = r'''
import ctypes, gc, sys
import test_leaks

class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = MallInfo2

def in_use():
    test_leaks.settle()
    info = libc.mallinfo2()
    with open("/proc/self/statm") as f:
        resident = int(f.read().split()[1]) * 4096
    return info.uordblks + info.hblkhd, sys.getallocatedblocks(), resident

name, rounds = sys.argv[1], int(sys.argv[2])
op = test_leaks.OPERATIONS[name]
w = test_leaks.World()
i = 0
def repeat():
    global i
    for _ in range(rounds):
        op(w, i)
        i += 1
repeat()  # warm-up: free lists, caches and id-sized tables reach their size
repeat()
base = in_use()
repeat()
middle = in_use()
repeat()
end = in_use()
print(*base, *middle, *end)
'''


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer's allocator keeps freed memory in quarantine")
@pytest.mark.parametrize("name", list(OPERATIONS))
def test_memory_stays_flat(name):
    rounds = 2000
    tests_dir = pathlib.Path(__file__).resolve().parent
    module_dir = pathlib.Path(Quillmarsh.__file__).resolve().parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(module_dir), str(tests_dir)]))
    done = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD, name, str(rounds)], capture_output=True, text=True, env=env, timeout=300
    )
    assert done.returncode == 0, done.stderr[-5000:]
    heap0, blocks0, rss0, heap1, blocks1, rss1, heap2, blocks2, rss2 = map(int, done.stdout.split())
    # A leak of one native block per repetition grows the heap by at least 32
    # bytes * rounds each round, one leaked Python object the interpreter's
    # block count by rounds; allow a fraction of that for one-time growth.
    assert heap2 - heap0 < 16 * rounds, ("native heap grows", heap0, heap1, heap2)
    assert blocks2 - blocks0 < rounds // 4, ("Python objects accumulate", blocks0, blocks1, blocks2)
    assert rss2 - rss0 < 4 << 20, ("resident set grows", rss0, rss1, rss2)
