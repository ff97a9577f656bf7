"""Index registration, nested indexes, lookups, reduce, collect and union."""

import re
import subprocess
import sys
import textwrap

import pytest

from Quillmarsh import Index, Indexable, PyQueryExpr as Q

from filing_checks import assert_files_exactly as _assert_files_exactly


class Item(Indexable):
    pass


def assert_files_exactly(idx, held, attrs, values, thresholds=()):
    _assert_files_exactly(idx, held, attrs, values, thresholds, ranges=("ge", "lt", "bt"))


def run_isolated(code, timeout=60):
    """Runs `code` in a fresh interpreter; it must print OK."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip().endswith("OK"), done.stdout + done.stderr


# --- registration arguments ---

ADD_ERRORS = [
    (lambda idx, o: idx.add_object(5), "argument 'py_ref': 'int' object cannot be converted to 'Indexable'"),
    (lambda idx, o: idx.add_object(Index()), "argument 'py_ref': 'Index' object cannot be converted to 'Indexable'"),
    (lambda idx, o: idx.add_object(), "Index.add_object() missing 1 required positional argument: 'py_ref'"),
    (lambda idx, o: idx.add_object(o, o), "Index.add_object() takes 1 positional arguments but 2 were given"),
    (lambda idx, o: idx.add_object(o, py_ref=o), "Index.add_object() got multiple values for argument 'py_ref'"),
    (lambda idx, o: idx.add_object(obj=o), "Index.add_object() got an unexpected keyword argument 'obj'"),
    (lambda idx, o: idx.add_object_many("ab"), "argument 'objs': a str is not taken as a sequence of items"),
    (lambda idx, o: idx.add_object_many(3), "argument 'objs': 'int' object cannot be converted to 'Sequence'"),
    (lambda idx, o: idx.add_object_many({o}), "argument 'objs': 'set' object cannot be converted to 'Sequence'"),
    (lambda idx, o: idx.add_object_many(iter([o])), "argument 'objs': 'list_iterator' object cannot be converted to 'Sequence'"),
    (lambda idx, o: idx.add_object_many([o, 1]), "argument 'objs': 'int' object cannot be converted to 'Indexable'"),
    (lambda idx, o: idx.add_object_many((o, "x")), "argument 'objs': 'str' object cannot be converted to 'Indexable'"),
    (lambda idx, o: idx.add_object_many(), "Index.add_object_many() missing 1 required positional argument: 'objs'"),
    (lambda idx, o: idx.add_object_many([o], [o]), "Index.add_object_many() takes 1 positional arguments but 2 were given"),
    (lambda idx, o: idx.add_object_many(py_ref=[o]), "Index.add_object_many() got an unexpected keyword argument 'py_ref'"),
]


@pytest.mark.parametrize("call, message", ADD_ERRORS)
def test_registration_argument_errors_register_nothing(call, message):
    idx = Index()
    o = Item(a=1)
    with pytest.raises(TypeError, match=re.escape(message)):
        call(idx, o)
    assert idx.collect() == []
    assert idx.get_by_attribute(a=1) == []
    o.a = 2  # the object was not told about the index either
    assert idx.get_by_attribute(a=2) == []


class FailingSequence:
    def __init__(self, items):
        self.items = items

    def __len__(self):
        raise ValueError("no length")

    def __getitem__(self, i):
        if i == 1:
            raise KeyError("second item")
        return self.items[i]


def test_error_while_iterating_the_batch_passes_through_and_registers_nothing():
    idx = Index()
    o, p = Item(a=1), Item(a=1)
    with pytest.raises(KeyError, match="second item"):
        idx.add_object_many(FailingSequence([o, p]))
    assert idx.collect() == []
    assert idx.get_by_attribute(a=1) == []


def test_batch_accepts_any_sequence_and_keyword_objs():
    idx = Index()
    o, p, q = Item(a=1), Indexable(a=2), Item(a=3)
    assert idx.add_object_many((o,)) is None
    assert idx.add_object_many(objs=[p]) is None
    assert idx.add_object(py_ref=q) is None
    assert idx.collect() == [o, p, q]


def test_new_index_takes_no_arguments_and_is_empty():
    with pytest.raises(TypeError, match=re.escape("Index.__new__() takes 0 positional arguments but 1 was given")):
        Index(1)
    with pytest.raises(TypeError, match=re.escape("Index.__new__() got an unexpected keyword argument 'x'")):
        Index(x=1)
    idx = Index()
    assert idx.collect() == []
    assert idx.get_by_attribute(a=1) == []


@pytest.mark.parametrize("empty", [[], (), range(0)])
def test_empty_batch_changes_nothing(empty):
    idx = Index()
    o = Item(a=1)
    idx.add_object(o)
    assert idx.add_object_many(empty) is None
    assert idx.collect() == [o]
    assert idx.get_by_attribute(a=1) == [o]


# --- what is indexed ---

def test_underscore_attributes_are_stored_but_never_indexed():
    idx = Index()
    o = Item(x=1, _y=2, _=3, __z=4)
    bare = Item(_only=1)
    idx.add_object_many([o, bare])
    assert idx.collect() == [o, bare]
    assert idx.get_by_attribute(x=1) == [o]
    for name, value in [("_y", 2), ("_", 3), ("__z", 4), ("_only", 1)]:
        assert idx.get_by_attribute(**{name: value}) == []
        assert idx.reduced_query(Q.eq(name, value)).collect() == []
        assert idx.reduced_query(Q.ge(name, 0)).collect() == []
    o._y = 20
    o._ = 30
    assert (o._y, o._) == (20, 30)
    assert idx.get_by_attribute(_y=20) == [] and idx.get_by_attribute(_=30) == []
    # reduce re-files kept objects; it must skip their underscore names too
    idx.reduce(x=1)
    assert idx.get_by_attribute(_y=20) == []
    assert idx.reduced_query(Q.ne("_y", 20)).collect() == [o, bare]


def test_underscore_attributes_are_not_indexed_in_nested_indexes():
    idx = Index()
    child = Item(name="c", _secret=1)
    idx.add_object(Item(child=child))
    assert idx.reduced_query(Q.eq("child.name", "c")).collect() != []
    assert idx.reduced_query(Q.eq("child._secret", 1)).collect() == []
    child._secret = 2
    assert idx.reduced_query(Q.eq("child._secret", 2)).collect() == []


def test_empty_attribute_name_is_indexed():
    idx = Index()
    o = Item(**{"": 5})
    idx.add_object(o)
    assert idx.get_by_attribute(**{"": 5}) == [o]
    assert idx.reduced_query(Q.ge("", 5)).collect() == [o]


HASH_CASES = [
    (1, ["int1", "float1", "true"]),
    (1.0, ["int1", "float1", "true"]),
    (True, ["int1", "float1", "true"]),
    (-1, ["minus1", "minus2"]),
    (0, ["zero", "false", "list", "dict"]),
    ([[9, 9]], ["zero", "false", "list", "dict"]),  # an unhashable keyword item is key 0 as well
    (None, ["none"]),
    ("1", ["str1"]),
    (2, []),
]


@pytest.mark.parametrize("value, names", HASH_CASES)
def test_values_are_matched_by_hash(value, names):
    objs = {
        "int1": Item(a=1), "float1": Item(a=1.0), "true": Item(a=True), "minus1": Item(a=-1),
        "minus2": Item(a=-2), "zero": Item(a=0), "false": Item(a=False), "list": Item(a=[1, 2]),
        "dict": Item(a={}), "none": Item(a=None), "str1": Item(a="1"),
    }
    idx = Index()
    idx.add_object_many(list(objs.values()))
    expected = [objs[n] for n in objs if n in names]
    assert idx.get_by_attribute(a=value) == expected
    if not isinstance(value, list):
        assert idx.reduced_query(Q.eq("a", value)).collect() == expected


def test_one_value_entry_per_hash_survives_its_first_holder_leaving():
    idx = Index()
    one, real, true = Item(a=1), Item(a=1.0), Item(a=True)
    idx.add_object_many([one, real, true])
    one.a = 5  # the entry was created by 1; it must stay for 1.0 and True
    assert idx.get_by_attribute(a=1) == [real, true]
    assert idx.reduced_query(Q.bt("a", 1, 1)).collect() == [real]  # True is not ordered
    real.a = 5
    true.a = 5
    assert idx.get_by_attribute(a=1) == []
    assert idx.get_by_attribute(a=5) == [one, real, true]


def test_lists_are_in_creation_order_whatever_the_add_order():
    x, y, z, w = Item(a=1), Item(a=1), Item(a=1), Item(a=1)
    idx = Index()
    idx.add_object(w)
    idx.add_object_many([z, x])
    idx.add_object(y)
    assert idx.collect() == [x, y, z, w]
    assert idx.get_by_attribute(a=1) == [x, y, z, w]
    assert idx.reduced(a=1).collect() == [x, y, z, w]
    assert idx.reduced_query(Q.ge("a", 0)).collect() == [x, y, z, w]


def spread_items(count, gap):
    """`count` Items whose ids lie `gap` apart: the objects made in between are dropped."""
    objs = []
    for i in range(count):
        objs.append(Item(k=i, n=i % 7, keep=i % 4 != 1))
        [Item() for _ in range(gap - 1)]
    return objs


@pytest.mark.parametrize("count", [3, 511, 512, 513, 2000])
@pytest.mark.parametrize("how", ["one by one", "batch", "rebased subset"])
@pytest.mark.parametrize("gap", [3, 300])
def test_any_number_of_objects_far_apart_stays_findable(count, how, gap):
    # Ids close enough to share pages, or each on a page of its own: small and
    # large tables, grown one at a time or at once.
    objs = spread_items(count, gap)
    idx = Index()
    if how == "one by one":
        for o in objs:
            idx.add_object(o)
    else:
        idx.add_object_many(objs)
    held = objs
    if how == "rebased subset":
        idx = idx.reduced_query(Q.eq("keep", True)).rebase()
        held = [o for o in objs if o.keep]
    for _ in range(2):  # registering again changes nothing
        assert idx.collect() == held
        assert idx.get_by_attribute(n=3) == [o for o in held if o.n == 3]
        assert idx.reduced_query(Q.lt("k", 50)).collect() == [o for o in held if o.k < 50]
        idx.add_object_many(held)


def test_collect_excludes_objects_held_only_as_nested_values():
    child = Item(name="c")
    parent = Item(child=child)
    idx = Index()
    assert idx.collect() == []
    idx.add_object(parent)
    assert idx.collect() == [parent]


def test_high_and_zero_ids_in_a_fresh_process():
    run_isolated("""
        import Quillmarsh
        from Quillmarsh import Index, Indexable, PyQueryExpr as Q
        first = Indexable(a=1)
        Quillmarsh._set_next_id(1000)
        far = Indexable(a=1, b=2.5)
        idx = Index()
        idx.add_object(far)
        assert idx.collect() == [far]
        idx.add_object(first)
        assert idx.collect() == [first, far]
        assert idx.get_by_attribute(a=1) == [first, far]
        assert idx.reduced_query(Q.ge("b", 2)).collect() == [far]
        assert idx.reduced(a=1).rebase().collect() == [first, far]
        far.a = 2
        assert idx.get_by_attribute(a=2) == [far]
        assert idx.get_by_attribute(a=1) == [first]
        Quillmarsh._set_next_id(2**32)
        zero = Indexable(a=1)  # id 0
        idx.add_object(zero)
        assert idx.collect() == [zero, first, far]
        assert idx.get_by_attribute(a=1) == [zero, first]
        zero.a = 3
        assert idx.reduced_query(Q.bt("a", 3, 3)).collect() == [zero]
        assert idx.get_by_attribute(a=1) == [first]
        print("OK")
    """)


# --- registering the same object again ---

def register_twice(how, idx, objs):
    if how == "add_object twice":
        for o in objs:
            idx.add_object(o)
            idx.add_object(o)
    elif how == "twice in one batch":
        idx.add_object_many(objs + objs[::-1])
    elif how == "batch then add_object":
        idx.add_object_many(objs)
        for o in objs:
            idx.add_object(o)
    elif how == "add_object then batch":
        for o in objs:
            idx.add_object(o)
        idx.add_object_many(objs + objs)


REREGISTER = ["add_object twice", "twice in one batch", "batch then add_object", "add_object then batch"]


@pytest.mark.parametrize("how", REREGISTER)
def test_registering_again_is_idempotent(how):
    o, p = Item(a=5, b="x", c=2.5), Item(a=7, b="y", c=2.5)
    idx = Index()
    register_twice(how, idx, [o, p])
    held = [o, p]
    values = [5, 7, 9, 11, 2.5, "x", "y", "z"]
    thresholds = [0, 2.5, 5, 6, 7, 9, 11]
    assert idx.collect() == held
    assert_files_exactly(idx, held, "abc", values, thresholds)
    for attr, value in [("a", 9), ("c", 11), ("b", "z"), ("a", 5), ("a", 11), ("c", 2.5)]:
        setattr(o, attr, value)
        assert_files_exactly(idx, held, "abc", values, thresholds)
    # registering again after the values moved keeps only the current ones
    register_twice(how, idx, [o, p])
    p.a = 9
    assert_files_exactly(idx, held, "abc", values, thresholds)


@pytest.mark.parametrize("how", REREGISTER)
def test_registering_again_keeps_nested_values_right(how):
    c = Item(name="c")
    o = Item(child=c)
    idx = Index()
    register_twice(how, idx, [o])
    assert idx.reduced_query(Q.eq("child.name", "c")).collect() == [o]
    c.name = "d"
    assert idx.reduced_query(Q.eq("child.name", "d")).collect() == [o]
    assert idx.reduced_query(Q.eq("child.name", "c")).collect() == []
    o.child = None  # the only holder lets go once: c must leave the nested index
    assert idx.reduced_query(Q.eq("child.name", "d")).collect() == []
    assert idx.get_by_attribute(child=None) == [o]


# --- nested indexes ---

def test_objects_referring_to_each_other():
    run_isolated("""
        from Quillmarsh import Index, Indexable, PyQueryExpr as Q
        idx = Index()
        p, q = Indexable(name="p"), Indexable(name="q")
        idx.add_object_many([p, q])
        p.a = q
        q.b = p
        found = lambda path, v: idx.reduced_query(Q.eq(path, v)).collect()
        assert found("a.name", "q") == [p]
        assert found("b.name", "p") == [q]
        # nesting stops where the value is an ancestor of the referring object
        assert found("a.b.name", "p") == []
        assert found("b.a.name", "q") == []
        assert idx.get_by_attribute(a=q) == [p] and idx.get_by_attribute(b=p) == [q]
        q.name = "q2"
        assert found("a.name", "q2") == [p] and found("a.name", "q") == []
        p.a = None
        assert found("a.name", "q2") == []
        assert found("b.name", "p") == [q]
        # a second index registering the cycle from the start
        other = Index()
        other.add_object_many([q, p])
        p.a = q
        assert other.reduced_query(Q.eq("a.name", "q2")).collect() == [p]
        assert other.reduced_query(Q.eq("b.name", "p")).collect() == [q]
        print("OK")
    """)


def test_a_batch_nests_its_objects_as_adding_them_one_by_one_does():
    # Two objects share a nested object whose own nested value refers back to
    # the second. The chain that stops cycles follows each nested object's
    # first referrer, so how far the nesting goes must not depend on whether
    # the objects came one by one, in one batch, or through a rebase.
    run_isolated("""
        from Quillmarsh import Index, Indexable, PyQueryExpr as Q

        def graph():
            a = Indexable(k=10)
            c = Indexable(k=20, a=a)
            objs = [Indexable(k=1, c=c), Indexable(k=2, c=c), Indexable(k=3, c=Indexable(k=21, a=a))]
            a.back = objs[1]
            return objs, a

        paths = [("c.k", 20), ("c.a.k", 10), ("c.a.k", 11), ("c.a.back.k", 2), ("c.a.back.c.k", 20),
                 ("c.a.back.c.a.k", 11)]

        def answers(idx):
            return [sorted(o.k for o in idx.reduced_query(Q.eq(p, v)).collect()) for p, v in paths]

        objs, a_one = graph()
        one = Index()
        for o in objs:
            one.add_object(o)
        objs, a_many = graph()
        many = Index()
        many.add_object_many(objs)
        rebased = many.reduced_query(Q.ge("k", 1)).rebase()
        expected = answers(one)
        assert expected[0] == [1, 2] and expected[3] == [1, 2, 3], expected
        assert answers(many) == expected and answers(rebased) == expected
        a_one.k = a_many.k = 11
        expected = answers(one)
        assert expected[2] == [1, 2, 3], expected
        assert answers(many) == expected and answers(rebased) == expected
        print("OK")
    """)


@pytest.mark.parametrize("assign_first", [False, True], ids=["added-then-assigned", "assigned-then-added"])
def test_object_held_in_its_own_attribute(assign_first):
    run_isolated(f"""
        from Quillmarsh import Index, Indexable, PyQueryExpr as Q
        idx = Index()
        o = Indexable(name="o")
        if {assign_first}:
            o.a = o
            idx.add_object(o)
        else:
            idx.add_object(o)
            o.a = o
        found = lambda path, v: idx.reduced_query(Q.eq(path, v)).collect()
        assert idx.collect() == [o]
        assert idx.get_by_attribute(a=o) == [o]
        assert found("a.name", "o") == [o]
        assert found("a.a.name", "o") == []
        o.name = "z"
        assert found("a.name", "z") == [o] and found("a.name", "o") == []
        assert idx.get_by_attribute(name="z") == [o]
        o.a = 1
        assert found("a.name", "z") == []
        assert idx.get_by_attribute(a=1) == [o] and idx.get_by_attribute(a=o) == []
        print("OK")
    """)


def test_shared_nested_value_stays_while_any_holder_remains():
    c = Item(name="x")
    p, q, r = Item(child=c), Item(child=c), Item(child=c)
    other = Item(child=Item(name="y"))
    idx = Index()
    idx.add_object_many([p, q, r, other])

    def holders():
        return idx.reduced_query(Q.eq("child.name", "x")).collect()

    assert idx.get_by_attribute(child=c) == [p, q, r]
    assert holders() == [p, q, r]
    r.child = None
    assert holders() == [p, q]
    c.name = "x2"  # the value is still filed in the nested index and follows its changes
    assert idx.reduced_query(Q.eq("child.name", "x2")).collect() == [p, q]
    c.name = "x"
    p.child = 7
    assert holders() == [q]
    assert idx.reduced_query(Q.ne("child.name", "x")).collect() == [p, r, other]
    q.child = "gone"  # the last holder lets go
    assert holders() == []
    assert idx.get_by_attribute(child=c) == []
    c.name = "x"
    assert holders() == []
    assert idx.reduced_query(Q.eq("child.name", "y")).collect() == [other]
    r.child = c  # comes back with a new holder
    assert holders() == [r]


def test_dotted_path_answers_every_current_holder_whatever_the_filing_order():
    c = Item(name="x")
    p, q, r = Item(child=c), Item(child=c), Item(child=c)
    idx = Index()
    idx.add_object_many([r, q, p])
    p.child = c  # filed again, last
    assert idx.reduced_query(Q.eq("child.name", "x")).collect() == [p, q, r]
    p.child = None
    assert idx.reduced_query(Q.eq("child.name", "x")).collect() == [q, r]


# --- reduce ---

@pytest.fixture
def four():
    objs = [Item(a=1, b=2), Item(a=1, b=3), Item(a=2, b=2), Item(a=3, b=2)]
    idx = Index()
    idx.add_object_many(objs)
    return idx, objs


def test_reduce_without_keywords_empties_every_value_set(four):
    idx, objs = four
    assert idx.reduce() is None
    for attr in "ab":
        for v in (1, 2, 3):
            assert idx.get_by_attribute(**{attr: v}) == []
            assert idx.reduced(**{attr: v}).collect() == []
    assert idx.collect() == objs
    # ranges and negations start from every registered id
    assert idx.reduced_query(Q.ge("a", 0)).collect() == objs
    assert idx.reduced_query(Q.ne("a", 1)).collect() == objs


def test_reduce_keeps_only_matching_ids(four):
    o1, o2, o3, o4 = four[1]
    idx = four[0]
    idx.reduce(a=1)
    assert idx.get_by_attribute(a=1) == [o1, o2]
    assert idx.get_by_attribute(b=2) == [o1]
    assert idx.get_by_attribute(a=[2, 3]) == []
    assert idx.collect() == [o1, o2, o3, o4]
    # an unmatched object assigned the value is found again by that attribute only
    o3.a = 1
    assert idx.get_by_attribute(a=1) == [o1, o2, o3]
    assert idx.get_by_attribute(b=2) == [o1]
    assert idx.reduced(a=1, b=2).collect() == [o1]


def test_reduced_leaves_the_index_unchanged(four):
    idx, objs = four
    assert idx.reduced(a=1).collect() == objs[:2]
    assert idx.get_by_attribute(b=2) == [objs[0], objs[2], objs[3]]


def test_reduce_files_each_range_entry_once(four):
    o1, o2, o3, o4 = four[1]
    idx = four[0]
    idx.reduce(a=1)
    idx.reduce(a=1)
    assert idx.reduced_query(Q.ge("a", 0)).collect() == [o1, o2, o3, o4]
    o1.a = 5
    o2.b = 7
    assert idx.reduced_query(Q.bt("a", 1, 1)).collect() == [o2]
    assert idx.reduced_query(Q.le("a", 1)).collect() == [o2]
    assert idx.reduced_query(Q.ge("a", 5)).collect() == [o1]
    assert idx.reduced_query(Q.bt("b", 3, 3)).collect() == []
    assert idx.reduced_query(Q.bt("b", 7, 7)).collect() == [o2]
    # b's tree kept the unmatched objects; their value sets did not
    assert idx.reduced_query(Q.bt("b", 2, 2)).collect() == [o1, o3, o4]
    assert idx.get_by_attribute(a=5) == [o1]
    assert idx.get_by_attribute(a=1) == [o2]


@pytest.mark.parametrize("keeper", [False, True], ids=["alone", "with-another-value"])
def test_range_entries_of_unmatched_objects_follow_later_assignments(keeper):
    m, u = Item(k=1, a=2), Item(k=2, a=2)  # u does not match the reduce
    objs = [m, u] + ([Item(k=1, a=9)] if keeper else [])
    idx = Index()
    idx.add_object_many(objs)
    idx.reduce(k=1)
    m.a = 5  # the value entry of 2 loses its last kept id
    assert idx.reduced_query(Q.bt("a", 2, 2)).collect() == [u]
    assert idx.reduced_query(Q.ge("a", 0)).collect() == objs
    u.a = 7
    assert idx.reduced_query(Q.bt("a", 2, 2)).collect() == []
    assert idx.reduced_query(Q.bt("a", 7, 7)).collect() == [u]
    assert idx.get_by_attribute(a=7) == [u]


def test_nested_value_leaves_with_its_last_holder_after_reduce():
    c = Item(name="c")
    p, q, r = Item(k=2, child=c), Item(k=1, child=c), Item(k=1, child=None)
    idx = Index()
    idx.add_object_many([p, q, r])
    idx.reduce(k=1)
    q.child = None
    p.child = None  # nobody holds c any more
    assert idx.reduced_query(Q.eq("child.name", "c")).collect() == []
    c.name = "d"
    assert idx.reduced_query(Q.eq("child.name", "d")).collect() == []


def test_reduce_refiles_nested_values_without_extra_references():
    c = Item(name="c")
    p, q = Item(k=1, child=c), Item(k=2, child=Item(name="d"))
    idx = Index()
    idx.add_object_many([p, q])
    idx.reduce(k=1)
    idx.reduce(child=c)
    assert idx.get_by_attribute(child=c) == [p]
    assert idx.reduced_query(Q.eq("child.name", "c")).collect() == [p]
    p.child = None  # the single holder lets go: c leaves the nested index
    assert idx.reduced_query(Q.eq("child.name", "c")).collect() == []


def test_reduce_and_lookups_refuse_positional_arguments():
    idx = Index()
    for name in ("reduce", "get_by_attribute", "reduced"):
        with pytest.raises(TypeError, match=re.escape(f"Index.{name}() takes 0 positional arguments but 1 was given")):
            getattr(idx, name)({"a": 1})


# --- union_with ---

def test_union_with_itself_is_an_access_conflict(four):
    idx, objs = four
    with pytest.raises(RuntimeError, match=re.escape("Already mutably borrowed")):
        idx.union_with(idx)
    assert idx.get_by_attribute(a=1) == objs[:2]
    idx.union_with(Index())  # the index is usable again


@pytest.mark.parametrize("other, type_name", [(5, "int"), (None, "NoneType"), ([], "list")])
def test_union_with_wrong_type(other, type_name):
    with pytest.raises(TypeError, match=re.escape(f"argument 'other': '{type_name}' object cannot be converted to 'Index'")):
        Index().union_with(other)


def test_union_with_a_view_is_a_wrong_type():
    idx = Index()
    with pytest.raises(TypeError, match=re.escape("argument 'other': 'FilteredIndex' object cannot be converted to 'Index'")):
        idx.union_with(idx.reduced())
    with pytest.raises(TypeError, match=re.escape("Index.union_with() missing 1 required positional argument: 'other'")):
        idx.union_with()


def test_union_of_indexes_holding_the_same_objects_changes_nothing(four):
    idx, objs = four
    other = Index()
    other.add_object_many(objs)
    assert idx.union_with(other) is None
    assert_files_exactly(idx, objs, "ab", [1, 2, 3, 4], [1, 2, 3])
    assert_files_exactly(other, objs, "ab", [1, 2, 3, 4], [1, 2, 3])


def test_union_after_reduce_restores_held_ids(four):
    idx, objs = four
    o1, o2, o3, o4 = objs
    other = Index()
    other.add_object_many(objs)
    idx.reduce(a=1)
    assert idx.get_by_attribute(b=2) == [o1]
    idx.union_with(other)
    assert idx.get_by_attribute(b=2) == [o1, o3, o4]
    assert idx.get_by_attribute(a=2) == [o3]
    o3.a = 1
    assert idx.get_by_attribute(a=1) == [o1, o2, o3]
    assert idx.get_by_attribute(a=2) == []


def test_union_merges_no_ids_of_objects_the_receiver_does_not_hold():
    mine = [Item(a=1, b="x"), Item(a=2, b="y")]
    idx = Index()
    idx.add_object_many(mine)
    foreign = [Item(a=1, b="x"), Item(a=9, b="z")]  # created last: ids beyond the receiver's slots
    other = Index()
    other.add_object_many(mine + foreign)
    idx.union_with(other)
    assert idx.collect() == mine
    assert idx.get_by_attribute(a=1) == [mine[0]]
    assert idx.get_by_attribute(a=9) == []
    assert idx.get_by_attribute(b=["x", "y", "z"]) == mine
    assert idx.reduced(a=1).collect() == [mine[0]]
    assert idx.reduced_query(Q.eq("a", 1)).collect() == [mine[0]]
    assert idx.reduced_query(Q.or_(Q.eq("b", "x"), Q.eq("a", 9))).collect() == [mine[0]]
    idx.reduce(a=1)
    assert idx.get_by_attribute(b="x") == [mine[0]]
    idx.add_object(foreign[0])  # now held: found through its own registration
    assert idx.get_by_attribute(a=1) == [mine[0], foreign[0]]
    # the other index is untouched
    assert other.get_by_attribute(a=1) == [mine[0], foreign[0]]
    assert other.get_by_attribute(a=9) == [foreign[1]]


def test_attributes_only_the_other_index_has_are_filed_normally_later():
    c = Item(name="c")
    mine, theirs = Item(x=1), Item(child=c, n=5)
    idx, other = Index(), Index()
    idx.add_object(mine)
    other.add_object(theirs)
    idx.union_with(other)
    assert idx.get_by_attribute(child=c) == [] and idx.get_by_attribute(n=5) == []
    assert idx.reduced_query(Q.ge("n", 0)).collect() == []
    mine.child = c
    mine.n = 5
    assert idx.get_by_attribute(child=c, n=5) == [mine]
    assert idx.reduced_query(Q.eq("child.name", "c")).collect() == [mine]
    assert idx.reduced_query(Q.ge("n", 0)).collect() == [mine]
    mine.child = mine
    assert idx.reduced_query(Q.eq("child.x", 1)).collect() == [mine]
    assert idx.reduced_query(Q.eq("child.name", "c")).collect() == []
    assert other.reduced_query(Q.eq("child.name", "c")).collect() == [theirs]


# --- ids repeating after 2**32 objects ---

WRAP_PRELUDE = """
import Quillmarsh
from Quillmarsh import Index, Indexable, PyQueryExpr as Q

objs = [Indexable(a=i, b=float(i)) for i in range(1, 6)]  # ids 1 to 5
c = Indexable(name="c")  # id 6
objs[0].child = c
objs[1].child = None
idx = Index()
idx.add_object_many(objs)

def answers():
    return (idx.collect(),
            [idx.get_by_attribute(a=v) for v in range(12)],
            idx.get_by_attribute(b=100), idx.get_by_attribute(child=[None, c]),
            idx.reduced_query(Q.ge("a", 0)).collect(),
            idx.reduced_query(Q.ge("b", 0)).collect(),
            idx.reduced_query(Q.eq("child.name", "c")).collect())

def refused(call):
    try:
        call()
    except RuntimeError as e:
        assert "ids repeat after 2**32 objects" in str(e), e
    else:
        raise AssertionError("a repeated id was accepted")

before = answers()

def new_with_id(n, **attrs):
    Quillmarsh._set_next_id(2**32 + n)
    return Indexable(**attrs)
"""

WRAP_CASES = {
    "add_object": """
        clash = new_with_id(3, a=100, b=100)
        refused(lambda: idx.add_object(clash))
        assert answers() == before
        clash.a = 4  # the refused object was not told about the index
        assert answers() == before
    """,
    "batch clashing with a held object": """
        fresh = new_with_id(10, a=10)
        clash = new_with_id(2, a=11)
        refused(lambda: idx.add_object_many([fresh, clash]))
        assert answers() == before
        fresh.a = 11
        clash.a = 11
        assert answers() == before
        idx.add_object(fresh)  # a free id is still taken afterwards
        assert idx.get_by_attribute(a=11) == [fresh]
    """,
    "two objects with one id in one batch": """
        twin = new_with_id(1, a=1)
        other = Index()
        refused(lambda: other.add_object_many([objs[0], twin]))
        assert other.collect() == [] and other.get_by_attribute(a=1) == []
        other.add_object_many([twin, twin])  # the same object twice is no clash
        assert other.collect() == [twin]
        assert answers() == before
    """,
    "nested value clashing with a nested object": """
        clash = new_with_id(6, name="c")  # the id of c, held in the nested index of child
        refused(lambda: setattr(objs[1], "child", clash))
        assert objs[1].child is None
        assert answers() == before
    """,
}


@pytest.mark.parametrize("case", list(WRAP_CASES), ids=list(WRAP_CASES))
def test_repeated_ids_are_refused_and_change_nothing(case):
    run_isolated(WRAP_PRELUDE + textwrap.dedent(WRAP_CASES[case]) + "\nprint('OK')\n")


def test_keyword_and_range_answers_with_ids_spread_over_many_bitmap_containers():
    # Ids in clusters 65536 apart: each stored set spans many bitmap
    # containers, and category 3 only every other one. The last cluster lies
    # far beyond the others, so that the second index's sets have keys too
    # sparse for a direct table.
    run_isolated("""
        import random
        import Quillmarsh
        from Quillmarsh import Index, Indexable, PyQueryExpr as Q
        rnd = random.Random(7)
        objs = []
        for k, start in enumerate([65536 * k + 5 for k in range(1, 13)] + [2**31]):
            Quillmarsh._set_next_id(start)
            cats = 4 if k % 2 else 3
            objs += [Indexable(cat=rnd.randrange(cats), grp=rnd.randrange(40), rare=rnd.randrange(200), f=rnd.random())
                     for _ in range(300)]
        near, everywhere = objs[:-300], objs

        def check(idx, held):
            def brute(pred):
                return [o for o in held if pred(o)]
            for c in range(4):
                for g in range(0, 40, 3):
                    assert idx.get_by_attribute(cat=c, grp=g) == brute(lambda o: o.cat == c and o.grp == g)
                    assert idx.get_by_attribute(grp=g, cat=c) == idx.get_by_attribute(cat=c, grp=g)
                    assert idx.get_by_attribute(cat=[c, (c + 1) % 3], grp=g) == \\
                        brute(lambda o: o.cat in (c, (c + 1) % 3) and o.grp == g)
                    assert idx.get_by_attribute(cat=c, grp=[g, g + 1], f=objs[g].f) == \\
                        brute(lambda o: o.cat == c and o.grp in (g, g + 1) and o.f == objs[g].f)
                    # A set of about 20 ids against one fifty times larger: its ids are asked about one by one.
                    assert idx.get_by_attribute(rare=g, cat=c) == brute(lambda o: o.rare == g and o.cat == c)
                    assert idx.reduced_query(Q.and_(Q.eq("cat", c), Q.eq("rare", g))).collect() == \\
                        brute(lambda o: o.rare == g and o.cat == c)
                for lo in (0.0, 0.3, 0.9995):
                    expr = Q.and_(Q.eq("cat", c), Q.bt("f", lo, lo + 0.05))
                    assert idx.reduced_query(expr).collect() == brute(lambda o: o.cat == c and lo <= o.f <= lo + 0.05)

        indexes = [(Index(), near), (Index(), everywhere)]
        for idx, held in indexes:
            idx.add_object_many(held)
            check(idx, held)
        for o in rnd.sample(objs, 1500):  # removals from the stored sets, some emptying a container
            o.cat, o.grp, o.rare = rnd.randrange(3), rnd.randrange(40), rnd.randrange(200)
        for idx, held in indexes:
            check(idx, held)
        print("OK")
    """)


def test_wide_ranges_narrowed_by_few_candidates_match_brute_force():
    # A range over most of a large tree with a few hundred candidates: whole
    # children covering most of their node are answered as the node's
    # candidates less those of its other children. Candidates come from a
    # plain and a dotted equality; the check runs again after values move.
    import random

    rnd = random.Random(11)
    owners = [Indexable(city=rnd.randrange(20)) for _ in range(2000)]
    objs = [Indexable(v=rnd.randrange(1000), tag=rnd.randrange(150), owner=rnd.choice(owners))
            for _ in range(60_000)]
    idx = Index()
    idx.add_object_many(objs)
    ranges = [
        (Q.gt("v", 100), lambda v: v > 100),
        (Q.ge("v", 420), lambda v: v >= 420),
        (Q.lt("v", 950), lambda v: v < 950),
        (Q.bt("v", 30, 980), lambda v: 30 <= v <= 980),
        (Q.le("v", 555), lambda v: v <= 555),
    ]

    def check():
        for narrow, held in [(Q.eq("tag", 7), lambda o: o.tag == 7), (Q.eq("tag", 0), lambda o: o.tag == 0),
                             (Q.eq("owner.city", 3), lambda o: o.owner.city == 3)]:
            for wide, inside in ranges:
                got = idx.reduced_query(Q.and_(narrow, wide)).collect()
                assert got == [o for o in objs if held(o) and inside(o.v)]

    check()
    for o in rnd.sample(objs, 3000):
        o.v = rnd.randrange(1000)
    for o in rnd.sample(owners, 100):
        o.city = rnd.randrange(20)
    check()


def test_equality_answers_stay_exact_while_dense_sets_drain_and_refill():
    # About 3,000 ids of each category share a bitmap container, so the
    # stored sets change container form as one category is drained into a
    # third and refilled; answers are checked against brute force throughout.
    import random

    rnd = random.Random(5)
    objs = [Indexable(cat=i % 2, grp=rnd.randrange(40)) for i in range(6000)]
    idx = Index()
    idx.add_object_many(objs)

    def check():
        for c in (0, 1, 2):
            assert idx.get_by_attribute(cat=c) == [o for o in objs if o.cat == c]
            for g in (0, 17, 39):
                assert idx.get_by_attribute(cat=c, grp=g) == [o for o in objs if o.cat == c and o.grp == g]
                assert idx.reduced_query(Q.and_(Q.eq("grp", g), Q.eq("cat", c))).collect() == \
                    [o for o in objs if o.cat == c and o.grp == g]

    check()
    drained = [o for o in objs if o.cat == 0]
    rnd.shuffle(drained)
    for moved in (1200, 2600):
        for o in drained[:moved]:
            o.cat = 2
        check()
        for o in drained[:moved]:
            o.cat = 0
        check()
