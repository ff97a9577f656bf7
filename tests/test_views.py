"""Views of an index: selection, narrowing, listing and rebuilding into a new index."""

import gc
import re

import pytest

from Quillmarsh import FilteredIndex, Index, Indexable, PyQueryExpr as Q


class Obj(Indexable):
    pass


def names(objs):
    return [o._name for o in objs]


def make(name, **attrs):
    return Obj(_name=name, **attrs)


@pytest.fixture
def five():
    """o1..o5 created in this order; registered in a different order."""
    objs = [
        make("o1", a=1, g="in"),
        make("o2", a=2, g="in"),
        make("o3", a=1.0, g="out"),
        make("o4", a=True, g="in"),
        make("o5", a=1, g="out"),
    ]
    idx = Index()
    idx.add_object_many([objs[3], objs[0], objs[4]])
    idx.add_object(objs[2])
    idx.add_object(objs[1])
    return idx, objs


# ---------------------------------------------------------------------------
# making views
# ---------------------------------------------------------------------------

def test_reduced_without_keywords_is_empty(five):
    idx, _ = five
    view = idx.reduced()
    assert type(view) is FilteredIndex
    assert view.collect() == []
    assert view.reduced_query(Q.and_()).collect() == []
    assert view.rebase().collect() == []


def test_reduced_selects_in_ascending_id_order_and_leaves_the_index_unchanged(five):
    idx, objs = five
    o1, o2, o3, o4, o5 = objs
    view = idx.reduced(a=1)
    got = view.collect()
    assert got == [o1, o3, o4, o5]  # 1, 1.0 and True share one key
    assert all(x is y for x, y in zip(got, [o1, o3, o4, o5]))
    assert idx.collect() == objs
    assert names(idx.reduced(a=2).collect()) == ["o2"]


@pytest.mark.parametrize(
    "query, expected",
    [
        (Q.and_(), ["o1", "o2", "o3", "o4", "o5"]),
        (Q.not_(Q.eq("missing", 1)), ["o1", "o2", "o3", "o4", "o5"]),
        (Q.eq("missing", 1), []),
        (Q.ge("a", 1), ["o1", "o2", "o3", "o5"]),
        (Q.in_("a", [2, True]), ["o1", "o2", "o3", "o4", "o5"]),
    ],
)
def test_index_reduced_query(five, query, expected):
    idx, _ = five
    assert names(idx.reduced_query(query).collect()) == expected


# ---------------------------------------------------------------------------
# narrowing stays inside the view
# ---------------------------------------------------------------------------

NARROWINGS = [
    ("kw a=1", lambda v: v.reduced(a=1)),
    ("kw a=[1,2]", lambda v: v.reduced(a=[1, 2])),
    ("kw a=1 g=out", lambda v: v.reduced(a=1, g="out")),
    ("eq", lambda v: v.reduced_query(Q.eq("a", 1))),
    ("in", lambda v: v.reduced_query(Q.in_("a", [1, 2]))),
    ("or of eq", lambda v: v.reduced_query(Q.or_(Q.eq("a", 1), Q.eq("g", "out")))),
    ("not of eq", lambda v: v.reduced_query(Q.not_(Q.eq("a", 2)))),
    ("ne", lambda v: v.reduced_query(Q.ne("a", 2))),
    ("and of nothing", lambda v: v.reduced_query(Q.and_())),
    ("range", lambda v: v.reduced_query(Q.bt("a", 0, 5))),
    ("dotted eq", lambda v: v.reduced_query(Q.eq("p.name", "n"))),
    ("dotted ne", lambda v: v.reduced_query(Q.ne("p.name", "zzz"))),
]


@pytest.mark.parametrize("label, narrow", NARROWINGS, ids=[n for n, _ in NARROWINGS])
def test_narrowing_never_leaves_the_view(label, narrow):
    # every object matches every narrowing; only the view's selection limits the result
    objs = [make(f"o{i}", a=1 if i % 2 else 1.0, g="out", p=Obj(name="n")) for i in range(12)]
    idx = Index()
    idx.add_object_many(objs)
    selected = objs[3:9:2]  # o3, o5, o7
    view = idx.reduced_query(Q.or_(*(Q.eq("p", o.p) for o in selected)))
    assert view.collect() == selected
    assert narrow(view).collect() == selected
    assert narrow(narrow(view)).collect() == selected
    assert narrow(view.reduced()).collect() == []


def test_chained_narrowing(five):
    idx, objs = five
    view = idx.reduced(g="in")
    assert names(view.collect()) == ["o1", "o2", "o4"]
    step = view.reduced(a=1)
    assert names(step.collect()) == ["o1", "o4"]
    step2 = step.reduced_query(Q.ge("a", 1))
    assert names(step2.collect()) == ["o1"]
    # earlier views keep their selection
    assert names(view.collect()) == ["o1", "o2", "o4"]
    assert names(step.collect()) == ["o1", "o4"]


def test_selection_is_fixed_while_narrowing_sees_assignments(five):
    idx, objs = five
    o1, o2, o3, o4, o5 = objs
    view = idx.reduced(g="in")  # o1, o2, o4
    o5.g = "in"  # not selected before: stays out
    o1.a = 2  # selected: narrowing sees the new value
    assert view.collect() == [o1, o2, o4]
    assert view.collect()[0].a == 2  # collect returns the objects as they are now
    assert names(view.reduced(a=2).collect()) == ["o1", "o2"]
    assert names(view.reduced(a=1).collect()) == ["o4"]
    assert names(view.reduced_query(Q.eq("a", 2)).collect()) == ["o1", "o2"]
    assert names(view.reduced_query(Q.gt("a", 1)).collect()) == ["o1", "o2"]
    assert names(view.reduced(g="in").collect()) == ["o1", "o2", "o4"]
    o2.g = "out"
    assert names(view.reduced(g="in").collect()) == ["o1", "o4"]
    assert names(view.reduced_query(Q.ne("g", "in")).collect()) == ["o2"]
    assert names(idx.reduced(g="in").collect()) == ["o1", "o4", "o5"]


@pytest.mark.parametrize("count", [32_768, 32_769, 70_000])
def test_large_selections_list_every_object_once_in_id_order(count):
    # Lists are built from their bitmap 8,192 ids at a time: these fill whole blocks and spill into more.
    objs = [Obj(a=i % 7, b=i) for i in range(count)]
    idx = Index()
    idx.add_object_many(objs)
    everything = idx.reduced_query(Q.ge("b", 0)).collect()
    assert len(everything) == count and all(x is y for x, y in zip(everything, objs))
    most = idx.reduced_query(Q.ne("a", 3)).collect()
    assert most == [o for o in objs if o.a != 3]


def test_view_outlives_its_index():
    objs = [make(f"o{i}", a=i % 3) for i in range(6)]
    idx = Index()
    idx.add_object_many(objs)
    view = idx.reduced(a=[0, 1])
    del idx
    gc.collect()
    assert names(view.collect()) == ["o0", "o1", "o3", "o4"]
    # assignments no longer reach the shared maps: narrowing answers from the last state
    objs[0].a = 1
    assert names(view.reduced(a=0).collect()) == ["o0", "o3"]
    assert names(view.reduced_query(Q.eq("a", 1)).collect()) == ["o1", "o4"]
    assert view.collect()[0].a == 1
    rebased = view.rebase()  # indexes the current values afresh
    assert names(rebased.get_by_attribute(a=1)) == ["o0", "o1", "o4"]


def test_view_keeps_objects_alive():
    idx = Index()
    idx.add_object(make("solo", a=1))
    view = idx.reduced(a=1)
    del idx
    gc.collect()
    assert names(view.collect()) == ["solo"]


# ---------------------------------------------------------------------------
# rebase
# ---------------------------------------------------------------------------

def test_rebase_holds_exactly_the_selected_objects(five):
    idx, objs = five
    o1, o2, o3, o4, o5 = objs
    view = idx.reduced(a=1, g="out")  # o3, o5
    new = view.rebase()
    assert type(new) is Index
    assert new.collect() == [o3, o5]
    assert names(new.get_by_attribute(a=1)) == ["o3", "o5"]
    assert new.get_by_attribute(g="in") == []
    assert names(new.reduced_query(Q.ge("a", 1)).collect()) == ["o3", "o5"]
    assert names(new.reduced_query(Q.and_()).collect()) == ["o3", "o5"]
    assert names(new.reduced_query(Q.ne("a", 1.0)).collect()) == []
    # the view and the original index are unchanged
    assert view.collect() == [o3, o5]
    assert idx.collect() == objs


def test_rebase_of_an_empty_view_is_an_empty_index(five):
    idx, _ = five
    new = idx.reduced(a=12345).rebase()
    assert new.collect() == []
    assert new.reduced_query(Q.and_()).collect() == []
    assert new.get_by_attribute(a=1) == []


def test_assignments_reach_both_indexes_after_rebase(five):
    idx, objs = five
    o1, o2, o3, o4, o5 = objs
    new = idx.reduced(g="in").rebase()  # o1, o2, o4
    o2.a = 99
    o5.a = 99  # o5 is only in the original index
    assert names(idx.get_by_attribute(a=99)) == ["o2", "o5"]
    assert names(new.get_by_attribute(a=99)) == ["o2"]
    assert names(new.reduced_query(Q.gt("a", 50)).collect()) == ["o2"]
    assert names(new.get_by_attribute(a=2)) == []
    # the rebased index is independent: adding to it does not touch the original
    extra = make("extra", a=99)
    new.add_object(extra)
    assert names(new.get_by_attribute(a=99)) == ["o2", "extra"]
    assert names(idx.get_by_attribute(a=99)) == ["o2", "o5"]
    # and it lives on after the view and the original index are gone
    del idx
    gc.collect()
    o4.a = 99
    assert names(new.get_by_attribute(a=99)) == ["o2", "o4", "extra"]


def test_rebase_does_not_index_underscore_attributes():
    o = make("u", _hidden=1, a=1)
    idx = Index()
    idx.add_object(o)
    new = idx.reduced(a=1).rebase()
    assert new.collect() == [o]
    assert new.get_by_attribute(_hidden=1) == []
    assert new.reduced_query(Q.eq("_hidden", 1)).collect() == []
    assert new.reduced_query(Q.ne("_hidden", 1)).collect() == [o]
    assert o._hidden == 1
    o._hidden = 2
    assert new.get_by_attribute(_hidden=2) == []


def test_rebase_indexes_nested_objects():
    alice, bob = Obj(name="x"), Obj(name="y")
    h1, h2, h3 = make("h1", owner=alice), make("h2", owner=bob), make("h3", owner=alice)
    idx = Index()
    idx.add_object_many([h1, h2, h3])
    new = idx.reduced_query(Q.ne("owner", alice)).rebase()  # h2 only
    assert new.collect() == [h2]
    assert names(new.reduced_query(Q.eq("owner.name", "y")).collect()) == ["h2"]
    assert new.reduced_query(Q.eq("owner.name", "x")).collect() == []
    bob.name = "z"
    assert names(new.reduced_query(Q.eq("owner.name", "z")).collect()) == ["h2"]
    assert names(idx.reduced_query(Q.eq("owner.name", "z")).collect()) == ["h2"]


# ---------------------------------------------------------------------------
# calling errors
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call, message",
    [
        (lambda idx, view: FilteredIndex(), "No constructor defined for FilteredIndex"),
        (lambda idx, view: view.reduced(1), "FilteredIndex.reduced() takes 0 positional arguments but 1 was given"),
        (lambda idx, view: idx.reduced(1), "Index.reduced() takes 0 positional arguments but 1 was given"),
        (
            lambda idx, view: view.reduced_query(1),
            "argument 'query': 'int' object cannot be converted to 'PyQueryExpr'",
        ),
        (
            lambda idx, view: idx.reduced_query(view),
            "argument 'query': 'FilteredIndex' object cannot be converted to 'PyQueryExpr'",
        ),
        (lambda idx, view: view.reduced_query(), "FilteredIndex.reduced_query() missing 1 required positional argument: 'query'"),
        (
            lambda idx, view: view.reduced_query(Q.and_(), Q.and_()),
            "FilteredIndex.reduced_query() takes 1 positional arguments but 2 were given",
        ),
        (
            lambda idx, view: view.reduced_query(q=Q.and_()),
            "FilteredIndex.reduced_query() got an unexpected keyword argument 'q'",
        ),
    ],
)
def test_calling_errors(five, call, message):
    idx, _ = five
    view = idx.reduced(a=1)
    with pytest.raises(TypeError, match=re.escape(message)):
        call(idx, view)
    assert len(view.collect()) == 4


@pytest.mark.parametrize("method", ["collect", "rebase"])
def test_argumentless_methods_refuse_arguments(five, method):
    idx, _ = five
    with pytest.raises(TypeError):
        getattr(idx.reduced(a=1), method)(1)


def test_reduced_query_accepts_query_by_keyword(five):
    idx, _ = five
    view = idx.reduced_query(query=Q.eq("a", 2))
    assert names(view.reduced_query(query=Q.and_()).collect()) == ["o2"]


def test_keyword_conversion_failure_leaves_the_view_usable(five):
    idx, _ = five
    view = idx.reduced(g="in")

    def gen():
        yield 1
        raise ValueError("stop")

    with pytest.raises(ValueError, match="stop"):
        view.reduced(a=gen())
    with pytest.raises(OverflowError):
        view.reduced(a=2**63)
    assert names(view.reduced(a=[1, 2]).collect()) == ["o1", "o2", "o4"]
