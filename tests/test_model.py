"""Random operations on the module and on the reference model, compared step by step.

A hypothesis state machine creates objects with mixed values (ints at the
64-bit limits, floats with -0.0, infinities and NaNs, strings, bools, None,
int subclasses, unhashable values, other indexed objects, objects holding
themselves), files them in several indexes, assigns, reduces, unites, narrows
views, rebases them, drops indexes (their views live on), and queries with keywords and
random query trees over dotted paths. Every answer of the module must equal
the model's (tests/model.py), and after every step every index passes the
structural check `Quillmarsh._verify` and files every value exactly where the
model does.

The default run takes some 20 seconds. QUILLMARSH_HYPOTHESIS_EXAMPLES sets the
number of examples (QUILLMARSH_HYPOTHESIS_STEPS the steps per example) for a
longer run; run pytest with -s to see the number of examples and steps run.
"""

import collections
import functools
import gc
import math
import os
import re
import weakref

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule, run_state_machine_as_test

import Quillmarsh
from Quillmarsh import Index, Indexable
from model import Model, NotYetImplemented, Value, real_query

EXAMPLES = int(os.environ.get("QUILLMARSH_HYPOTHESIS_EXAMPLES", "500"))
STEPS = int(os.environ.get("QUILLMARSH_HYPOTHESIS_STEPS", "40"))

MAX_OBJECTS, MAX_INDEXES, MAX_VIEWS = 9, 3, 4
ATTRS = ["a", "b", "c", "_h"]
PATHS = ["a", "b", "c", "_h", "missing", "a.a", "a.b", "b.c", "c.a", "a.b.c", "b.a.a", "a.", ".a", "a.missing"]


class Item(Indexable):
    pass


class UnhashableItem(Indexable):
    def __eq__(self, other):
        return self is other


class MyInt(int):
    pass


CLASSES = {"Indexable": Indexable, "Item": Item, "UnhashableItem": UnhashableItem}

SCALARS = [
    0, 1, -1, -2, 2, 3, 2**53, 2**53 + 1, 2**63 - 1, -(2**63),
    0.0, -0.0, 1.0, 0.5, 2.5, -2.5, 2.0**53, 5e-324, math.inf, -math.inf, math.nan, -math.nan,
    True, False, None, "", "s", "t", "1", MyInt(1), MyInt(3),
]  # fmt: skip
UNCONVERTIBLE = [2**63, -(2**63) - 1, 2**70, "\ud800", "a\udfffb"]

# A value is given as a spec, resolved when the step runs: ("v", value),
# ("obj", k) for the k-th object (modulo their number), ("held", k, j) for the
# j-th attribute value the k-th object holds now, ("attr", k, name) for the
# value of that attribute of the k-th object, ("at", k, path) for the value
# the k-th object reaches along a dotted path, or ("list",) for a new
# unhashable list. Most values come from a small pool or from what objects
# hold, so that objects share values and nested objects and lookups find
# something; the rest are extreme.
COMMON = [0, 1, 2, 1.0, 2.5, True, None, "s", math.nan]


def choose(**branches):
    """One of several strategies, picked with the given weights."""
    names = [name for name, (weight, _) in branches.items() for _ in range(weight)]
    return st.sampled_from(names).flatmap(lambda name: branches[name][1])


object_specs = st.tuples(st.just("obj"), st.integers(0, MAX_OBJECTS - 1))
held_specs = st.tuples(st.just("held"), st.integers(0, MAX_OBJECTS - 1), st.integers(0, 3))
value_specs = choose(
    common=(4, st.sampled_from(COMMON).map(lambda v: ("v", v))),
    object=(4, object_specs),
    scalar=(1, st.sampled_from(SCALARS).map(lambda v: ("v", v))),
    float=(1, st.floats().map(lambda v: ("v", v))),
    unhashable=(1, st.just(("list",))),
)
lookup_specs = choose(held=(2, held_specs), value=(1, value_specs))
assigned_specs = choose(value=(6, value_specs), bad=(1, st.sampled_from(UNCONVERTIBLE).map(lambda v: ("v", v))))
numeric_specs = choose(
    listed=(3, st.sampled_from([v for v in COMMON + SCALARS if type(v) in (int, float)]).map(lambda v: ("v", v))),
    float=(1, st.floats().map(lambda v: ("v", v))),
)
bound_specs = choose(numeric=(4, numeric_specs), any=(1, value_specs))
paths = choose(usual=(3, st.sampled_from(["a", "b", "a.a", "a.b", "b.a"])), any=(1, st.sampled_from(PATHS)))

matching_specs = st.builds(
    lambda name, k: {name: ("attr", k, name)}, st.sampled_from(["a", "b", "c"]), st.integers(0, MAX_OBJECTS - 1)
)
keyword_values = st.one_of(lookup_specs, st.lists(lookup_specs, max_size=3).map(lambda vs: ("many", vs)))
keyword_specs = choose(
    matching=(2, matching_specs),
    listed=(2, st.dictionaries(st.sampled_from(["a", "b"]), keyword_values, min_size=1, max_size=2)),
    any=(1, st.dictionaries(st.sampled_from(ATTRS + ["missing"]), keyword_values, max_size=3)),
)

# A condition on a path with the value some object reaches along that path.
reached_leaves = st.builds(
    lambda op, path, k: (op, path, ("at", k, path)),
    st.sampled_from(["eq", "ne", "in", "ge", "le"]),
    st.sampled_from(["a", "b", "a.a", "a.b", "b.a", "a.b.a"]),
    st.integers(0, MAX_OBJECTS - 1),
)
leaf_queries = choose(
    reached=(3, reached_leaves),
    compare=(2, st.tuples(st.sampled_from(["eq", "ne", "gt", "ge", "lt", "le"]), paths, lookup_specs)),
    order=(1, st.tuples(st.sampled_from(["gt", "ge", "lt", "le"]), paths, numeric_specs)),
    between=(1, st.tuples(st.just("bt"), paths, bound_specs, bound_specs)),
    member=(1, st.tuples(st.just("in"), paths, st.lists(lookup_specs, max_size=3))),
)
query_specs = st.recursive(
    leaf_queries,
    lambda children: st.one_of(
        st.tuples(st.just("not"), children),
        st.tuples(st.sampled_from(["and", "or"]), st.lists(children, max_size=3)),
    ),
    max_leaves=5,
)

index_picks = st.integers(0, MAX_INDEXES - 1)
view_picks = st.integers(0, MAX_VIEWS - 1)
object_picks = st.integers(0, MAX_OBJECTS - 1)

RUNS = {"examples": 0, "steps": 0}
TRACE = None  # set to a list to record every step (when chasing a failure by hand)


def same(real, expected):
    assert [id(o) for o in real] == [id(o) for o in expected], (real, expected)


def conversion_error(convert):
    try:
        convert()
    except (OverflowError, UnicodeEncodeError) as e:
        return type(e)
    return None


def checked(step):
    """Reports the module's internal failure (a BaseException, which hypothesis
    would not shrink) as an assertion."""

    @functools.wraps(step)
    def run(*args, **kwargs):
        if TRACE is not None:
            TRACE.append((step.__name__, args[1:], kwargs))
        try:
            return step(*args, **kwargs)
        except BaseException as e:
            if type(e).__name__ == "InternalFailure":
                raise AssertionError(f"internal failure: {e}") from e
            raise

    return run


def is_not_yet_implemented(e):
    return type(e).__name__ == "InternalFailure" and e.args == ("not yet implemented",)


class IndexMachine(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        RUNS["examples"] += 1
        self.model = Model()
        self.objects = []
        self.indexes = []  # (Index, model core)
        self.views = []  # (FilteredIndex, model view)
        self.reduces = 0

    # --- resolving specs ---

    def value(self, spec):
        if spec[0] == "v":
            return spec[1]
        if spec[0] == "obj":
            return self.pick(self.objects, spec[1]) if self.objects else None
        if spec[0] == "attr":
            held = self.model.obj(self.pick(self.objects, spec[1])).attrs if self.objects else {}
            return held[spec[2]].obj if spec[2] in held else None
        if spec[0] == "at":
            found = self.pick(self.objects, spec[1]) if self.objects else None
            for name in spec[2].split("."):
                held = self.model.obj(found).attrs if isinstance(found, Indexable) else {}
                found = held[name].obj if name in held else None
            return found
        if spec[0] == "held":
            held = list(self.model.obj(self.pick(self.objects, spec[1])).attrs.values()) if self.objects else []
            return self.pick(held, spec[2]).obj if held else None
        return [1, 2]

    def keywords(self, specs):
        return {
            name: [self.value(s) for s in spec[1]] if spec[0] == "many" else self.value(spec)
            for name, spec in specs.items()
        }

    def query(self, spec):
        op = spec[0]
        if op == "in":
            values = [self.value(spec[2])] if isinstance(spec[2], tuple) else [self.value(s) for s in spec[2]]
            return (op, spec[1], values)
        if op == "bt":
            return (op, spec[1], self.value(spec[2]), self.value(spec[3]))
        if op == "not":
            return (op, self.query(spec[1]))
        if op in ("and", "or"):
            return (op, [self.query(c) for c in spec[1]])
        return (op, spec[1], self.value(spec[2]))

    def pick(self, items, k):
        return items[k % len(items)]

    def keep(self, items, limit, entry, k):
        if len(items) < limit:
            items.append(entry)
        else:
            items[k % limit] = entry

    def narrow(self, make_real, make_model, k):
        """Runs a narrowing on both sides; keeps the new views, or checks both failed alike."""
        try:
            expected = make_model()
        except NotYetImplemented:
            with pytest.raises(BaseException) as failure:
                make_real()
            assert is_not_yet_implemented(failure.value), failure.value
            return
        view = make_real()
        same(view.collect(), expected.collect())
        if expected.selection:  # an empty view has nothing more to show
            self.keep(self.views, MAX_VIEWS, (view, expected), k)

    # --- objects ---

    @initialize(
        seeds=st.lists(
            st.tuples(
                st.sampled_from(sorted(CLASSES)),
                st.fixed_dictionaries({"a": value_specs, "b": value_specs}, optional={"c": value_specs}),
            ),
            min_size=3,
            max_size=MAX_OBJECTS - 1,
        ),
        second=st.lists(object_picks, max_size=4),
    )
    @checked
    def start(self, seeds, second):
        """Two indexes over a few objects that share values, to start from."""
        self.new_index(0)
        self.new_index(1)
        for cls, attrs in seeds:
            self.create(cls, attrs)
        self.add_object_many(0, range(len(self.objects)))
        self.add_object_many(1, second)

    @precondition(lambda self: len(self.objects) < MAX_OBJECTS)
    @rule(cls=st.sampled_from(sorted(CLASSES)), attrs=st.dictionaries(st.sampled_from(ATTRS), assigned_specs, max_size=4))
    @checked
    def create(self, cls, attrs):
        kwargs = {name: self.value(spec) for name, spec in attrs.items()}
        error = conversion_error(lambda: [Value(v) for v in kwargs.values()])
        if error:
            with pytest.raises(error):
                CLASSES[cls](**kwargs)
            return
        real = CLASSES[cls](**kwargs)
        self.model.new_object(real, kwargs)
        self.objects.append(real)

    @precondition(lambda self: self.objects)
    @rule(o=object_picks, name=st.sampled_from(ATTRS), spec=assigned_specs)
    @checked
    def assign(self, o, name, spec):
        obj, value = self.pick(self.objects, o), self.value(spec)
        error = conversion_error(lambda: Value(value))
        if error:
            before = getattr(obj, name, KeyError)
            with pytest.raises(error):
                setattr(obj, name, value)
            assert getattr(obj, name, KeyError) is before
            return
        setattr(obj, name, value)
        self.model.assign(obj, name, value)
        assert getattr(obj, name) is value

    # --- indexes ---

    @precondition(lambda self: len(self.indexes) < MAX_INDEXES)
    @rule(k=index_picks)
    @checked
    def new_index(self, k):
        self.keep(self.indexes, MAX_INDEXES, (Index(), self.model.new_index()), k)

    @precondition(lambda self: self.indexes)
    @rule(k=index_picks)
    @checked
    def drop_index(self, k):
        del self.indexes[k % len(self.indexes)]

    @precondition(lambda self: self.indexes and self.objects)
    @rule(i=index_picks, o=object_picks)
    @checked
    def add_object(self, i, o):
        idx, core = self.pick(self.indexes, i)
        obj = self.pick(self.objects, o)
        assert idx.add_object(obj) is None
        self.model.add_object(core, obj)

    @precondition(lambda self: self.indexes and self.objects)
    @rule(i=index_picks, picks=st.lists(object_picks, max_size=5))
    @checked
    def add_object_many(self, i, picks):
        idx, core = self.pick(self.indexes, i)
        objs = [self.pick(self.objects, o) for o in picks]
        assert idx.add_object_many(objs) is None
        self.model.add_object_many(core, objs)

    @precondition(lambda self: self.indexes and self.reduces < 3)  # each reduce empties much
    @rule(i=index_picks, specs=choose(matching=(2, matching_specs), any=(1, keyword_specs)))
    @checked
    def reduce(self, i, specs):
        self.reduces += 1
        idx, core = self.pick(self.indexes, i)
        kwargs = self.keywords(specs)
        assert idx.reduce(**kwargs) is None
        self.model.reduce(core, kwargs)

    @precondition(lambda self: self.indexes)
    @rule(i=index_picks, j=index_picks)
    @checked
    def union_with(self, i, j):
        (a, core_a), (b, core_b) = self.pick(self.indexes, i), self.pick(self.indexes, j)
        if a is b:
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                a.union_with(b)
            return
        assert a.union_with(b) is None
        self.model.union_with(core_a, core_b)

    # --- lookups and views ---

    @precondition(lambda self: self.indexes)
    @rule(i=index_picks, specs=keyword_specs)
    @checked
    def get_by_attribute(self, i, specs):
        idx, core = self.pick(self.indexes, i)
        kwargs = self.keywords(specs)
        same(idx.get_by_attribute(**kwargs), self.model.get_by_attribute(core, kwargs))

    @precondition(lambda self: self.indexes)
    @rule(i=index_picks, specs=keyword_specs, k=view_picks)
    @checked
    def index_reduced(self, i, specs, k):
        idx, core = self.pick(self.indexes, i)
        kwargs = self.keywords(specs)
        self.narrow(lambda: idx.reduced(**kwargs), lambda: self.model.reduced(core, kwargs), k)

    @precondition(lambda self: self.indexes)
    @rule(i=index_picks, spec=query_specs, k=view_picks)
    @checked
    def index_reduced_query(self, i, spec, k):
        idx, core = self.pick(self.indexes, i)
        q = self.query(spec)
        self.narrow(lambda: idx.reduced_query(real_query(q)), lambda: self.model.reduced_query(core, q), k)

    @precondition(lambda self: self.views)
    @rule(v=view_picks, specs=keyword_specs, k=view_picks)
    @checked
    def view_reduced(self, v, specs, k):
        view, expected = self.pick(self.views, v)
        kwargs = self.keywords(specs)
        self.narrow(lambda: view.reduced(**kwargs), lambda: expected.reduced(kwargs), k)

    @precondition(lambda self: self.views)
    @rule(v=view_picks, spec=query_specs, k=view_picks)
    @checked
    def view_reduced_query(self, v, spec, k):
        view, expected = self.pick(self.views, v)
        q = self.query(spec)
        self.narrow(lambda: view.reduced_query(real_query(q)), lambda: expected.reduced_query(q), k)

    @precondition(lambda self: self.views)
    @rule(v=view_picks, k=index_picks)
    @checked
    def rebase(self, v, k):
        view, expected = self.pick(self.views, v)
        self.keep(self.indexes, MAX_INDEXES, (view.rebase(), expected.rebase()), k)

    # --- after every step ---

    @invariant()
    @checked
    def agrees_with_the_model(self):
        RUNS["steps"] += 1
        pool = {}
        for obj in self.objects:
            for value in self.model.obj(obj).attrs.values():
                pool.setdefault(value.key, value.obj)
        for idx, core in self.indexes:
            Quillmarsh._verify(idx)
            same(idx.collect(), self.model.collect(core))
            for name in ATTRS:
                for value in pool.values():
                    kwargs = {name: [value]}
                    same(idx.get_by_attribute(**kwargs), self.model.get_by_attribute(core, kwargs))
        for view, expected in self.views:
            same(view.collect(), expected.collect())


def test_module_agrees_with_the_model():
    run_state_machine_as_test(
        IndexMachine,
        settings=settings(
            max_examples=EXAMPLES,
            stateful_step_count=STEPS,
            deadline=None,
            database=None,
            suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
        ),
    )
    print(f"\nmodel comparison: {RUNS['examples']} examples, {RUNS['steps']} steps checked")


# --- cases the state machine found, pinned down ---


class Held(Indexable):
    pass


def test_replacing_an_object_held_in_its_own_attribute_leaves_nothing_behind():
    """o.c = o files o in the nested index of "c"; replacing the value must take o
    out of it completely, whatever order the indexes holding o are updated in
    (that order follows memory addresses, hence the repetitions)."""
    problems = collections.Counter()
    for _ in range(100):
        o, p = Held(), Held(c=0)
        idx = Index()
        idx.add_object_many([o, p])
        o.c = o
        replaced = Held(name="w")
        o.c = replaced
        released = weakref.ref(replaced)
        del replaced
        o.c = 0.5
        gc.collect()
        try:
            Quillmarsh._verify(idx)
        except BaseException as e:  # the internal failure
            problems["structural check: " + re.sub(r"\d+", "N", str(e))] += 1
        if released() is not None:
            problems["a replaced value is still held by the index"] += 1
    assert not problems, dict(problems)
