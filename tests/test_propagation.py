"""Attribute assignments moving objects to their new values in every index that holds them."""

import gc
import random
import re
import subprocess
import sys
import textwrap

import pytest

import Quillmarsh
from Quillmarsh import Index, Indexable, PyQueryExpr as Q

from filing_checks import assert_files_exactly as _assert_files_exactly


class Item(Indexable):
    pass


def assert_files_exactly(idx, held, attrs, values, thresholds=()):
    _assert_files_exactly(idx, held, attrs, values, thresholds, ranges=("ge", "le"))


def run_isolated(code, timeout=60):
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip().endswith("OK"), done.stdout + done.stderr


def test_assignment_without_an_index_changes_only_the_object():
    o = Item(a=1)
    o.a = 2
    o.b = o
    assert o.a == 2 and o.b is o
    idx = Index()
    idx.add_object(o)
    assert idx.get_by_attribute(a=2) == [o]
    assert idx.get_by_attribute(a=1) == []
    assert idx.get_by_attribute(b=o) == [o]


def test_assignment_moves_the_object_in_every_index():
    o, p = Item(x=1), Item(x=1)
    first, second, bystander = Index(), Index(), Index()
    first.add_object_many([o, p])
    second.add_object(o)
    bystander.add_object(p)
    o.x = 2
    assert o.x == 2
    for idx in (first, second):
        assert o in idx.get_by_attribute(x=2)
        assert o not in idx.get_by_attribute(x=1)
        assert o in idx.reduced_query(Q.bt("x", 2, 2)).collect()
        assert idx.reduced_query(Q.lt("x", 2)).collect() == ([p] if idx is first else [])
    assert bystander.get_by_attribute(x=1) == [p]
    assert bystander.get_by_attribute(x=2) == []


@pytest.mark.parametrize("count", [3, 21, 60])
def test_assignment_reaches_every_one_of_many_indexes_while_some_die(count):
    o = Item(x=1)
    indexes = [Index() for _ in range(count)]
    for idx in indexes:
        idx.add_object(o)
    del indexes[::3]  # dropped cores leave the object's list on its next registration
    gc.collect()
    late = Index()
    late.add_object(o)
    indexes.append(late)
    o.x = 2
    for idx in indexes:
        assert idx.get_by_attribute(x=2) == [o]
        assert idx.get_by_attribute(x=1) == []


def test_underscore_assignment_changes_only_the_object():
    o = Item(a=1, _b=1)
    idx = Index()
    idx.add_object(o)
    o._b = 2
    o._ = 3
    assert (o._b, o._) == (2, 3)
    for name, value in [("_b", 1), ("_b", 2), ("_", 3)]:
        assert idx.get_by_attribute(**{name: value}) == []
        assert idx.reduced_query(Q.ge(name, 0)).collect() == []
    assert idx.get_by_attribute(a=1) == [o]


def test_new_attribute_after_registration_is_filed_under_its_value_only():
    o, p = Item(a=1), Item(a=1)
    idx = Index()
    idx.add_object_many([o, p])
    o.b = 3
    assert idx.get_by_attribute(b=3) == [o]
    assert idx.reduced_query(Q.ge("b", 0)).collect() == [o]
    assert idx.get_by_attribute(a=1) == [o, p]
    assert idx.get_by_attribute(a=1, b=3) == [o]


def test_same_hash_values_move_between_ordered_and_unordered():
    o = Item(a=1)
    idx = Index()
    idx.add_object(o)
    for value, ordered in [(True, False), (1.0, True), (1, True), (True, False), (1, True), (1, True)]:
        o.a = value
        assert idx.get_by_attribute(a=1) == [o]
        assert idx.reduced_query(Q.bt("a", 1, 1)).collect() == ([o] if ordered else [])
    o.a = 2
    assert idx.reduced_query(Q.bt("a", 1, 1)).collect() == []
    assert idx.get_by_attribute(a=1) == []


def test_random_assignments_keep_two_indexes_exact():
    rng = random.Random(1234)
    objs = [Item(a=0, b="s") for _ in range(12)]
    both, part = Index(), Index()
    both.add_object_many(objs)
    part.add_object_many(objs[::3])
    values = [0, 1, 1.0, True, 2, 2.5, -1, -2, "s", "t", None, [1], 7.0]
    thresholds = [-2, 0, 1, 2, 2.5, 7]
    for step in range(150):
        setattr(rng.choice(objs), rng.choice("abc"), rng.choice(values))
        if step % 10 == 0:
            assert_files_exactly(both, objs, "abc", values, thresholds)
            assert_files_exactly(part, objs[::3], "abc", values, thresholds)
    assert_files_exactly(both, objs, "abc", values, thresholds)
    assert_files_exactly(part, objs[::3], "abc", values, thresholds)


@pytest.mark.parametrize("assign, error, message", [
    (lambda o: setattr(o, "a", 2**63), OverflowError, None),
    (lambda o: setattr(o, "a", "\ud800"), UnicodeEncodeError, None),
    (lambda o: delattr(o, "a"), AttributeError, re.escape("can't delete attribute")),
    (lambda o: delattr(o, "nothing"), AttributeError, re.escape("can't delete attribute")),
])
def test_failed_assignment_changes_nothing(assign, error, message):
    o = Item(a=1)
    idx = Index()
    idx.add_object(o)
    with pytest.raises(error, match=message):
        assign(o)
    assert o.a == 1
    assert idx.get_by_attribute(a=1) == [o]
    assert idx.reduced_query(Q.bt("a", 1, 1)).collect() == [o]


def test_assignments_after_the_index_is_gone():
    o, p = Item(a=1), Item(a=1)
    idx = Index()
    idx.add_object_many([o, p])
    view = idx.reduced(a=1)
    del idx
    gc.collect()
    o.a = 2
    p.b = 5
    assert (o.a, p.b) == (2, 5)
    # the view evaluates against the last state of the index it came from
    assert view.collect() == [o, p]
    assert view.reduced(a=1).collect() == [o, p]
    assert view.reduced(a=2).collect() == []
    fresh = Index()
    fresh.add_object(o)
    o.a = 3
    assert fresh.get_by_attribute(a=3) == [o]
    assert fresh.get_by_attribute(a=[1, 2]) == []


def test_view_sees_new_values_within_its_fixed_selection():
    o1, o2, o3 = Item(a=1), Item(a=2), Item(a=1.0)
    idx = Index()
    idx.add_object_many([o1, o2, o3])
    view = idx.reduced(a=1)
    assert view.collect() == [o1, o3]
    o2.a = 1  # not selected: stays outside the view
    assert view.collect() == [o1, o3]
    assert view.reduced(a=1).collect() == [o1, o3]
    assert view.reduced_query(Q.eq("a", 1)).collect() == [o1, o3]
    o1.a = 5  # selected: the view's narrowing sees the new value
    assert view.reduced(a=5).collect() == [o1]
    assert view.reduced(a=1).collect() == [o3]
    assert view.reduced_query(Q.ge("a", 5)).collect() == [o1]
    assert view.reduced_query(Q.le("a", 1)).collect() == [o3]
    assert view.collect() == [o1, o3]
    assert idx.reduced(a=1).collect() == [o2, o3]


def test_rebased_index_receives_assignments_as_well():
    o, p = Item(a=1), Item(a=2)
    idx = Index()
    idx.add_object_many([o, p])
    rebased = idx.reduced(a=1).rebase()
    o.a = 3
    p.a = 1
    assert rebased.get_by_attribute(a=3) == [o]
    assert rebased.get_by_attribute(a=1) == []
    assert rebased.collect() == [o]
    assert idx.get_by_attribute(a=1) == [p]
    assert idx.get_by_attribute(a=3) == [o]


def test_nested_values_follow_their_own_assignments():
    c, d = Item(name="c"), Item(name="d")
    p = Item(child=c)
    idx = Index()
    idx.add_object(p)
    c.name = "c2"
    assert idx.reduced_query(Q.eq("child.name", "c2")).collect() == [p]
    assert idx.reduced_query(Q.eq("child.name", "c")).collect() == []
    c.size = 4  # a name the nested object did not have
    assert idx.reduced_query(Q.ge("child.size", 4)).collect() == [p]
    p.child = d
    assert idx.reduced_query(Q.eq("child.name", "d")).collect() == [p]
    assert idx.reduced_query(Q.eq("child.name", "c2")).collect() == []
    c.name = "c3"  # no longer held: its changes are filed nowhere
    assert idx.reduced_query(Q.eq("child.name", "c3")).collect() == []
    assert idx.reduced_query(Q.ge("child.size", 0)).collect() == []
    assert idx.get_by_attribute(child=d) == [p]


def test_nested_objects_shared_by_many_referrers_follow_every_move():
    import Quillmarsh

    # Enough parents that one child's referrers outgrow a short list and come back down.
    children = [Item(name=f"c{i}") for i in range(3)]
    rnd = random.Random(5)
    parents = [Item(n=i, child=children[0] if i < 400 else rnd.choice(children)) for i in range(700)]
    idx = Index()
    idx.add_object_many(parents)

    def check():
        for child in children:
            expected = [p for p in parents if p.child is child]
            assert idx.reduced_query(Q.eq("child.name", child.name)).collect() == expected
        Quillmarsh._verify(idx)

    check()
    for step in range(600):
        rnd.choice(parents).child = rnd.choice(children[1:]) if step < 350 else children[0]
        if step % 100 == 99:
            check()
    for p in parents[:650]:
        p.child = children[2]
    check()


def test_object_held_directly_and_as_a_nested_value():
    c = Item(name="c")
    p = Item(child=c)
    idx = Index()
    idx.add_object_many([p, c])
    c.name = "d"
    assert idx.get_by_attribute(name="d") == [c]
    assert idx.reduced_query(Q.eq("child.name", "d")).collect() == [p]
    p.child = None  # leaves the nested index only
    assert idx.reduced_query(Q.eq("child.name", "d")).collect() == []
    c.name = "e"
    assert idx.get_by_attribute(name="e") == [c]
    assert idx.get_by_attribute(name="d") == []
    assert idx.collect() == [c, p]


def test_attribute_first_filed_by_a_union_moves_nested_objects_exactly():
    # The union gives `idx` an attribute table for "a" before any object of
    # `idx` holds an "a"; the nested index made under it later is the one
    # `x.a = x` files x in, and it must be updated after `idx` itself. Which
    # of the two an object lists first depends on where they were allocated,
    # so the case is repeated with earlier ones kept alive.
    kept = []
    for _ in range(20):
        other = Index()
        other.add_object(Indexable(a=1))
        idx = Index()
        idx.union_with(other)
        y, x = Indexable(a=7), Indexable(b=1, name="x")
        idx.add_object_many([y, x])
        x.a = x
        assert idx.reduced_query(Q.eq("a.name", "x")).collect() == [x]
        x.a = 5
        Quillmarsh._verify(idx)
        assert idx.get_by_attribute(a=5) == [x]
        assert idx.reduced_query(Q.eq("a.name", "x")).collect() == []
        kept.append((other, idx, x, y))


def test_assignments_reaching_the_assigned_object_complete():
    run_isolated("""
        from Quillmarsh import Index, Indexable, PyQueryExpr as Q
        found = lambda idx, path, v: idx.reduced_query(Q.eq(path, v)).collect()

        # an object held only as a nested value, assigned to its own attribute
        c = Indexable(name="c")
        p = Indexable(child=c)
        idx, other = Index(), Index()
        idx.add_object(p)
        other.add_object(p)
        c.a = c
        assert c.a is c
        for i in (idx, other):
            assert found(i, "child.name", "c") == [p]
            assert found(i, "child.a.name", "c") == [p]
        c.name = "c2"
        assert found(idx, "child.a.name", "c2") == [p]

        # an object held by two indexes and one nested index, assigned to itself
        o = Indexable(name="o")
        holder = Indexable(child=o)
        idx.add_object_many([o, holder])
        other.add_object(o)
        o.a = o
        assert idx.get_by_attribute(a=o) == [o] and other.get_by_attribute(a=o) == [o]
        assert found(idx, "a.name", "o") == [o]
        assert found(idx, "child.name", "o") == [holder]
        assert found(idx, "child.a.name", "o") == [holder]
        o.name = "o2"
        assert found(other, "a.name", "o2") == [o]
        o.a = o  # the same value again
        o.a = 1
        assert found(idx, "a.name", "o2") == [] and found(other, "a.name", "o2") == []
        assert idx.get_by_attribute(a=1) == [o]
        print("OK")
    """)
