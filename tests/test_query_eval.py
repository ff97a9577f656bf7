"""Evaluating query expressions against an index and against views of it."""

import bisect
import math
import random
import re

import pytest

from Quillmarsh import Index, Indexable, PyQueryExpr as Q


class Obj(Indexable):
    pass


def names(objs):
    return [o._name for o in objs]


def make(name, **attrs):
    return Obj(_name=name, **attrs)


def qid(query):
    """Stable test id: the text form without object addresses and hashes."""
    text = re.sub(r"PyValue \{ obj: Py\(0x[0-9a-f]+\), primitave: (.*?), hash: \d+ \}", r"\1", repr(query))
    return re.sub(r"Ind\(Py\(0x[0-9a-f]+\)\)", "Ind", text)


def assert_internal_failure(info, message="not yet implemented"):
    exc = info.value
    assert type(exc).__name__ == "InternalFailure"
    assert type(exc).__mro__[1] is BaseException
    assert not isinstance(exc, Exception)
    assert exc.args == (message,)


# ---------------------------------------------------------------------------
# a small index covering every value kind
# ---------------------------------------------------------------------------

V = Obj(tag="v")  # Indexable used as a query value and as an attribute value
W = Obj(tag="w")

# (name, attributes) in creation order == ascending id order
SMALL = [
    ("i1", {"a": 1}),
    ("f1", {"a": 1.0}),
    ("t", {"a": True}),
    ("i2", {"a": 2}),
    ("f15", {"a": 1.5}),
    ("s2", {"a": "2"}),
    ("none", {"a": None}),
    ("m2", {"a": -2}),
    ("z", {"a": 0}),
    ("nz", {"a": -0.0}),
    ("lst", {"a": [1, 2]}),  # unhashable: same key as 0
    ("rv", {"ref": V}),
    ("rw", {"ref": W}),
    ("nob", {"b": 1}),
]
ALL = [n for n, _ in SMALL]
EVEN = ALL[::2]  # the selection of the narrower view


def build_small():
    objs = [make(n, k=i, **attrs) for i, (n, attrs) in enumerate(SMALL)]
    idx = Index()
    idx.add_object_many(list(reversed(objs)))  # registration order does not matter
    return idx, objs


@pytest.fixture
def small():
    return build_small()


def but(*excluded):
    return [n for n in ALL if n not in excluded]


EVAL_CASES = [
    # equality: one key per hash
    (Q.eq("a", 1), ["i1", "f1", "t"]),
    (Q.eq("a", 1.0), ["i1", "f1", "t"]),
    (Q.eq("a", True), ["i1", "f1", "t"]),
    (Q.eq("a", -1), ["m2"]),  # -1 and -2 hash alike
    (Q.eq("a", 0), ["z", "nz", "lst"]),
    (Q.eq("a", False), ["z", "nz", "lst"]),
    (Q.eq("a", 2), ["i2"]),
    (Q.eq("a", "2"), ["s2"]),
    (Q.eq("a", None), ["none"]),
    (Q.eq("a", 3), []),
    (Q.eq("ref", V), ["rv"]),
    (Q.ne("ref", V), but("rv")),
    (Q.ne("a", 1), but("i1", "f1", "t")),
    (Q.ne("a", 99), ALL),
    # order conditions: ints and floats on one scale; other kinds never match
    (Q.gt("a", 1), ["i2", "f15"]),
    (Q.gt("a", 1.0), ["i2", "f15"]),
    (Q.ge("a", 1), ["i1", "f1", "i2", "f15"]),
    (Q.ge("a", 1.5), ["i2", "f15"]),
    (Q.lt("a", 1), ["m2", "z", "nz"]),
    (Q.lt("a", 0), ["m2"]),
    (Q.lt("a", -0.0), ["m2"]),
    (Q.le("a", 0), ["m2", "z", "nz"]),
    (Q.le("a", 2.5), ["i1", "f1", "i2", "f15", "m2", "z", "nz"]),
    (Q.gt("a", -0.0), ["i1", "f1", "i2", "f15"]),
    (Q.gt("a", float("-inf")), ["i1", "f1", "i2", "f15", "m2", "z", "nz"]),
    (Q.gt("a", float("inf")), []),
    (Q.gt("a", "x"), []),
    (Q.gt("a", None), []),
    (Q.ge("a", True), []),  # bool is not ordered
    (Q.lt("a", [5]), []),
    (Q.bt("a", 1, 1), ["i1", "f1"]),
    (Q.bt("a", 0, 1.5), ["i1", "f1", "f15", "z", "nz"]),
    (Q.bt("a", -0.0, 0), ["z", "nz"]),
    (Q.bt("a", 2, 1), []),  # reversed bounds find nothing
    (Q.bt("a", -2**63, 2**63 - 1), ["i1", "f1", "i2", "f15", "m2", "z", "nz"]),
    # membership
    (Q.in_("a", [1, "2", 99]), ["i1", "f1", "t", "s2"]),
    (Q.in_("a", (2, -1)), ["i2", "m2"]),
    (Q.in_("a", [1, 1, 1.0]), ["i1", "f1", "t"]),
    (Q.in_("a", []), []),
    (Q.not_(Q.in_("a", [])), ALL),
    # composition
    (Q.and_(), ALL),
    (Q.or_(), []),
    (Q.not_(Q.and_()), []),
    (Q.not_(Q.or_()), ALL),
    (Q.not_(Q.gt("a", 1)), but("i2", "f15")),
    (Q.or_(Q.eq("a", 2), Q.eq("a", None)), ["i2", "none"]),
    (Q.or_(Q.eq("a", 2), Q.eq("a", 2)), ["i2"]),
    (Q.and_(Q.ge("a", 1), Q.lt("a", 2)), ["i1", "f1", "f15"]),
    (Q.and_(Q.ne("a", 1), Q.le("a", 1)), ["m2", "z", "nz"]),
    (Q.and_(Q.eq("a", 1), Q.eq("a", 2)), []),
    (Q.and_(Q.or_(Q.eq("a", 1), Q.eq("ref", W)), Q.not_(Q.eq("a", True))), ["rw"]),
    # a later child whose own answer reaches beyond the ids matched so far
    (Q.and_(Q.ge("a", 1), Q.or_(Q.eq("a", 2), Q.eq("a", None))), ["i2"]),
    (Q.and_(Q.gt("a", 1), Q.eq("ref.tag", "v")), []),
    (Q.and_(Q.eq("ref.tag", "v"), Q.ge("a", 1)), []),
    (Q.not_(Q.not_(Q.eq("a", 2))), ["i2"]),
]


@pytest.mark.parametrize("via", ["index", "full view", "even view"])
@pytest.mark.parametrize("query, expected", EVAL_CASES, ids=qid)
def test_evaluation(small, via, query, expected):
    idx, objs = small
    if via == "index":
        got = idx.reduced_query(query).collect()
    elif via == "full view":
        got = idx.reduced_query(Q.and_()).reduced_query(query).collect()
        assert names(idx.reduced_query(query).collect()) == expected
    else:
        view = idx.reduced_query(Q.in_("k", list(range(0, len(SMALL), 2))))
        assert names(view.collect()) == EVEN
        got = view.reduced_query(query).collect()
        expected = [n for n in expected if n in EVEN]
    assert names(got) == expected


MISSING_CASES = [
    Q.eq("missing", 1),
    Q.in_("missing", [1, 2]),
    Q.gt("missing", 1),
    Q.gt("missing", V),  # value kind not checked when the attribute is absent
    Q.ge("missing", V),
    Q.lt("missing", V),
    Q.le("missing", V),
    Q.bt("missing", "x", "y"),
    Q.bt("missing", V, None),
    Q.eq("_name", "i1"),  # underscore attributes are never indexed
    Q.eq(".a", 1),  # empty head
    Q.eq("", 1),
    Q.eq("missing.deeper", 1),
    Q.gt("missing.deeper", V),
]


@pytest.mark.parametrize("query", MISSING_CASES, ids=qid)
def test_conditions_on_a_missing_attribute_match_nothing(small, query):
    idx, _ = small
    assert idx.reduced_query(query).collect() == []
    assert names(idx.reduced_query(Q.not_(query)).collect()) == ALL


@pytest.mark.parametrize("attr", ["missing", "_name", ".a", "missing.deeper"])
def test_ne_on_a_missing_attribute_matches_every_candidate(small, attr):
    idx, _ = small
    assert names(idx.reduced_query(Q.ne(attr, 1)).collect()) == ALL
    view = idx.reduced_query(Q.in_("k", list(range(0, len(SMALL), 2))))
    assert names(view.reduced_query(Q.ne(attr, 1)).collect()) == EVEN


# ---------------------------------------------------------------------------
# internal failures of order conditions
# ---------------------------------------------------------------------------

FAILING = [
    Q.gt("a", V),
    Q.ge("a", V),
    Q.lt("a", V),
    Q.le("a", V),
    Q.gt("ref", W),
    Q.bt("a", 1, "x"),
    Q.bt("a", "x", 1),
    Q.bt("a", None, 1),
    Q.bt("a", 1, V),
    Q.bt("a", 1, [1]),
    Q.bt("a", 2, "x"),  # reversed text bounds fail too: kinds are checked before the search
    Q.not_(Q.gt("a", V)),
    Q.and_(Q.eq("a", 1), Q.bt("a", 0, "z")),  # running set not empty
    Q.or_(Q.eq("missing", 1), Q.gt("a", V)),  # or evaluates every branch
    Q.or_(Q.gt("a", V), Q.eq("missing", 1)),
    Q.and_(Q.and_(), Q.gt("a", V)),
]


@pytest.mark.parametrize("query", FAILING, ids=qid)
@pytest.mark.parametrize("via", ["index", "view"])
def test_ordering_by_a_non_numeric_value_is_an_internal_failure(small, query, via):
    idx, objs = small
    target = idx if via == "index" else idx.reduced_query(Q.and_())
    with pytest.raises(BaseException) as info:
        target.reduced_query(query)
    assert_internal_failure(info)

    # read locks are never left failed: the index still answers and accepts writes
    assert names(target.reduced_query(Q.gt("a", 1)).collect()) == ["i2", "f15"]
    objs[0].a = 7
    assert names(idx.reduced_query(Q.eq("a", 7)).collect()) == ["i1"]
    assert names(idx.reduced(a=7).collect()) == ["i1"]
    assert len(idx.collect()) == len(SMALL)


@pytest.mark.parametrize(
    "query, expected",
    [
        (Q.and_(Q.eq("missing", 1), Q.gt("a", V)), []),
        (Q.and_(Q.in_("a", []), Q.bt("a", "x", "y")), []),
        (Q.and_(Q.eq("a", 12345), Q.gt("a", V)), []),
        (Q.and_(Q.eq("a", 1), Q.eq("a", 2), Q.gt("a", V)), []),
        (Q.and_(Q.or_(), Q.not_(Q.lt("a", V))), []),
        (Q.not_(Q.and_(Q.eq("missing", 1), Q.gt("a", V))), ALL),
    ],
    ids=qid,
)
def test_and_stops_at_the_first_empty_intersection(small, query, expected):
    idx, _ = small
    assert names(idx.reduced_query(query).collect()) == expected
    view = idx.reduced_query(Q.and_())
    assert names(view.reduced_query(query).collect()) == expected


# ---------------------------------------------------------------------------
# ranges over a large, split tree, checked against a model
# ---------------------------------------------------------------------------

NAN = float("nan")
NEG_NAN = -float("nan")
assert math.copysign(1, NEG_NAN) < 0


def model_key(v):
    if type(v) not in (int, float):
        return None
    if v != v:
        return (-1, 0) if math.copysign(1, v) < 0 else (1, 0)
    return (0, v)  # Python compares int and float exactly


NUMERIC_POOL = (
    list(range(-12, 13))
    + [k / 4 for k in range(-48, 49)]
    + [-0.0, 0.0, float("inf"), float("-inf"), NAN, NEG_NAN]
    + [2**53, 2**53 + 1, 2.0**53, 2**53 - 1, 2**62, 2**63 - 1, -(2**63), -(2**63) + 1, -(2.0**63)]
    + [2.0**63, 1e19, -1e19, 0.1, -0.1, 1 / 3, -2 / 3, 1e-300, -1e-300, 1e300]
)
OTHER_POOL = ["3", None, True, False, (1,), "x"]
BOUND_POOL = NUMERIC_POOL + [k / 8 for k in range(-100, 101, 3)] + [13, -13, 2.0**62, 1e300, -1e300]


def model_match(kind, key, lo, hi=None):
    if key is None:
        return False
    if kind == "gt":
        return key > lo
    if kind == "ge":
        return key >= lo
    if kind == "lt":
        return key < lo
    if kind == "le":
        return key <= lo
    return lo <= key <= hi


def random_value(rng):
    r = rng.random()
    if r < 0.05:
        return rng.choice(OTHER_POOL)
    return rng.choice(NUMERIC_POOL)


def structured_value(i):
    # long runs of equal values, alternately held as int and float
    v = (i // 150) - 10
    return v if i % 2 else float(v)


class RangeFixture:
    def __init__(self, values):
        self.objs = [Obj(a=v, g=i % 3, _i=i) for i, v in enumerate(values)]
        self.values = list(values)
        self.idx = Index()
        self.idx.add_object_many(self.objs)

    def set(self, i, v):
        self.objs[i].a = v
        self.values[i] = v

    def check(self, kind, lo, hi=None, within=None):
        if kind == "bt":
            q = Q.bt("a", lo, hi)
        else:
            q = getattr(Q, kind)("a", lo)
        klo, khi = model_key(lo), model_key(hi) if hi is not None else None
        expected = [
            i
            for i, v in enumerate(self.values)
            if model_match(kind, model_key(v), klo, khi) and (within is None or i % 3 in within)
        ]
        if within is None:
            got = self.idx.reduced_query(q).collect()
        else:
            # restricted to candidates: once through And, once through a view
            got = self.idx.reduced_query(Q.and_(Q.in_("g", list(within)), q)).collect()
            view_got = self.idx.reduced(g=list(within)).reduced_query(q).collect()
            assert [o._i for o in view_got] == expected, (kind, lo, hi, within)
        assert [o._i for o in got] == expected, (kind, lo, hi, within)
        if kind != "bt":
            negated = self.idx.reduced_query(Q.not_(q)).collect()
            assert len(negated) + len(self.idx.reduced_query(q).collect()) == len(self.objs)


def random_checks(fx, rng, rounds):
    for _ in range(rounds):
        kind = rng.choice(["gt", "ge", "lt", "le", "bt"])
        lo = rng.choice(BOUND_POOL)
        hi = rng.choice(BOUND_POOL) if kind == "bt" else None
        within = None if rng.random() < 0.7 else set(rng.sample([0, 1, 2], rng.choice([1, 2])))
        fx.check(kind, lo, hi, within)


def test_ranges_at_repeated_values():
    fx = RangeFixture([structured_value(i) for i in range(3000)])
    for v in range(-11, 12):
        for bound in (v, float(v), v + 0.5, v - 0.25):
            for kind in ("gt", "ge", "lt", "le"):
                fx.check(kind, bound)
        fx.check("bt", v, v)
        fx.check("bt", float(v), v + 2)
        fx.check("bt", v + 1, v)
    fx.check("gt", -0.0)
    fx.check("ge", -0.0)
    fx.check("le", 0)
    fx.check("bt", -0.0, 0.0)
    # move whole runs to other values, then ask again
    for i in range(0, 3000, 7):
        fx.set(i, 0 if i % 2 else -0.0)
    for i in range(1500, 1800):
        fx.set(i, "gone")
    for v in range(-11, 12):
        for kind in ("gt", "ge", "lt", "le"):
            fx.check(kind, v)
        fx.check("bt", v, v)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_ranges_match_a_model_for_random_values_and_bounds(seed):
    rng = random.Random(seed)
    fx = RangeFixture([random_value(rng) for _ in range(2500)])
    random_checks(fx, rng, 150)
    # reassign a third of the objects and check again
    for i in rng.sample(range(len(fx.objs)), len(fx.objs) // 3):
        fx.set(i, random_value(rng))
    random_checks(fx, rng, 150)


class ScaleModel:
    """More objects than one bitmap container holds, filed in one batch (so
    their trees are built bottom-up), with an exact model: sorted (value,
    position) lists for the ranges and position sets for the categories."""

    def __init__(self, rng, n):
        self.rng = rng
        self.cols = {"f": [rng.random() for _ in range(n)], "i": [rng.randrange(1000) for _ in range(n)],
                     "c": [rng.randrange(10) for _ in range(n)]}
        self.objs = [Obj(f=f, i=i, c=c, _p=p) for p, (f, i, c) in enumerate(zip(*self.cols.values()))]
        self.idx = Index()
        self.idx.add_object_many(self.objs)
        self.everything = set(range(n))
        self.resort()

    def resort(self):
        self.sorted = {a: sorted((v, p) for p, v in enumerate(self.cols[a])) for a in ("f", "i")}
        self.in_category = [set() for _ in range(10)]
        for p, c in enumerate(self.cols["c"]):
            self.in_category[c].add(p)

    def between(self, attr, lo, lo_open, hi, hi_open):
        pairs = self.sorted[attr]
        start = bisect.bisect_right(pairs, (lo, math.inf)) if lo_open else bisect.bisect_left(pairs, (lo, -1))
        end = bisect.bisect_left(pairs, (hi, -1)) if hi_open else bisect.bisect_right(pairs, (hi, math.inf))
        return {p for _, p in pairs[start:end]}

    def random_range(self):
        attr = self.rng.choice(["f", "i"])
        pairs = self.sorted[attr]
        # bounds at stored values, spread from a few hits to most of the objects
        lo, hi = sorted(pairs[int(len(pairs) * self.rng.random() ** 2)][0] for _ in range(2))
        kind = self.rng.choice(["bt", "gt", "ge", "lt", "le"])
        inf = math.inf
        bounds = {"bt": (lo, False, hi, False), "gt": (lo, True, inf, False), "ge": (lo, False, inf, False),
                  "lt": (-inf, False, hi, True), "le": (-inf, False, hi, False)}[kind]
        query = Q.bt(attr, lo, hi) if kind == "bt" else getattr(Q, kind)(attr, lo if kind in ("gt", "ge") else hi)
        return query, self.between(attr, *bounds)

    def random_query(self, depth=0):
        roll = self.rng.random()
        if depth >= 2 or roll < 0.4:
            return self.random_range()
        if roll < 0.6:
            c = self.rng.randrange(10)
            return Q.eq("c", c), self.in_category[c]
        if roll < 0.7:
            query, hits = self.random_query(depth + 1)
            return Q.not_(query), self.everything - hits
        parts = [self.random_query(depth + 1) for _ in range(self.rng.choice([2, 3]))]
        hits = [h for _, h in parts]
        if roll < 0.9:
            return Q.and_(*[q for q, _ in parts]), set.intersection(*hits)
        return Q.or_(*[q for q, _ in parts]), set().union(*hits)

    def reassign(self, count):
        for p in self.rng.sample(range(len(self.objs)), count):
            attr = self.rng.choice(["f", "i", "c"])
            value = {"f": self.rng.random(), "i": self.rng.randrange(1000), "c": self.rng.randrange(10)}[attr]
            self.cols[attr][p] = value
            setattr(self.objs[p], attr, value)
        self.resort()


@pytest.mark.parametrize("seed", [1, 2])
def test_queries_over_ids_in_many_containers_match_a_model(seed):
    model = ScaleModel(random.Random(seed), 80_000)
    for round_ in range(2):
        for _ in range(40):
            query, expected = model.random_query()
            got = model.idx.reduced_query(query).collect()
            assert [o._p for o in got] == sorted(expected), (round_, qid(query))
        model.reassign(5_000)  # the batch-built trees then take single moves


EXTREMES = [
    ("+nan", NAN),
    ("+inf", float("inf")),
    ("imax", 2**63 - 1),
    ("i53+1", 2**53 + 1),
    ("f53", 2.0**53),
    ("i53", 2**53),
    ("-inf", float("-inf")),
    ("imin", -(2**63)),
    ("-nan", NEG_NAN),
]


@pytest.mark.parametrize(
    "query, expected",
    [
        (Q.gt("a", float("inf")), ["+nan"]),
        (Q.ge("a", float("inf")), ["+nan", "+inf"]),
        (Q.lt("a", float("-inf")), ["-nan"]),
        (Q.ge("a", NAN), ["+nan"]),
        (Q.gt("a", NAN), []),
        (Q.le("a", NEG_NAN), ["-nan"]),
        (Q.lt("a", NEG_NAN), []),
        (Q.gt("a", 2**63 - 1), ["+nan", "+inf"]),
        (Q.lt("a", -(2**63)), ["-inf", "-nan"]),
        (Q.gt("a", 2.0**53), ["+nan", "+inf", "imax", "i53+1"]),
        (Q.le("a", 2**53), ["f53", "i53", "-inf", "imin", "-nan"]),
        (Q.bt("a", 2**53, 2.0**53), ["f53", "i53"]),
        (Q.bt("a", 2**53 + 1, 2**63 - 1), ["imax", "i53+1"]),
    ],
    ids=qid,
)
def test_order_of_extreme_values(query, expected):
    idx = Index()
    idx.add_object_many([make(n, a=v) for n, v in EXTREMES])
    assert names(idx.reduced_query(query).collect()) == expected


# ---------------------------------------------------------------------------
# dotted paths into nested objects
# ---------------------------------------------------------------------------

@pytest.fixture
def people():
    cat, dog, dog2 = Obj(kind="cat"), Obj(kind="dog"), Obj(kind="dog")
    alice = Obj(name="x", age=30, pet=cat, **{"": "blank"})
    bob = Obj(name="y", age=40, pet=dog)
    carol = Obj(name="x", age=50.0, pet=dog2)
    holders = [
        make("h1", owner=alice),
        make("h2", owner=bob),
        make("h3", owner=carol),
        make("h4", owner="alice"),
        make("h5", b=1, **{"": Obj(name="x")}),
    ]
    idx = Index()
    idx.add_object_many(holders)
    return idx, holders, (alice, bob, carol, cat, dog, dog2)


H_ALL = ["h1", "h2", "h3", "h4", "h5"]


@pytest.mark.parametrize(
    "query, expected",
    [
        (Q.eq("owner.name", "x"), ["h1", "h3"]),
        (Q.ne("owner.name", "x"), ["h2", "h4", "h5"]),
        (Q.ne(".name", "x"), ["h1", "h2", "h3", "h4"]),
        (Q.in_("owner.name", ["y", "z"]), ["h2"]),
        (Q.gt("owner.age", 35), ["h2", "h3"]),
        (Q.ge("owner.age", 50), ["h3"]),
        (Q.lt("owner.age", 40.0), ["h1"]),
        (Q.le("owner.age", 40), ["h1", "h2"]),
        (Q.bt("owner.age", 30, 40), ["h1", "h2"]),
        (Q.gt("owner.name", "a"), []),
        (Q.eq("owner.pet.kind", "dog"), ["h2", "h3"]),
        (Q.ne("owner.pet.kind", "dog"), ["h1", "h4", "h5"]),
        (Q.eq("owner.pet.kind.deeper", "dog"), []),
        (Q.eq("owner.", "blank"), ["h1"]),  # empty tail: the attribute named ""
        (Q.eq(".name", "x"), ["h5"]),  # empty head: the attribute named ""
        (Q.eq("owner..name", "x"), []),
        (Q.eq("owner.missing", 1), []),
        (Q.gt("owner.missing", Obj()), []),
        (Q.eq("b.x", 1), []),  # head holds no nested objects
        (Q.eq("owner", "alice"), ["h4"]),
        (Q.and_(Q.eq("owner.name", "x"), Q.gt("owner.age", 40)), ["h3"]),
        (Q.or_(Q.eq("owner.name", "y"), Q.eq("owner", "alice")), ["h2", "h4"]),
        (Q.not_(Q.eq("owner.pet.kind", "cat")), ["h2", "h3", "h4", "h5"]),
    ],
    ids=qid,
)
def test_dotted_paths(people, query, expected):
    idx, holders, _ = people
    assert names(idx.reduced_query(query).collect()) == expected
    view = idx.reduced_query(Q.ne("owner", "alice"))  # everything but h4
    assert names(view.reduced_query(query).collect()) == [n for n in expected if n != "h4"]


def test_dotted_order_condition_with_an_indexable_value_fails(people):
    idx, _, _ = people
    with pytest.raises(BaseException) as info:
        idx.reduced_query(Q.gt("owner.age", Obj()))
    assert_internal_failure(info)
    assert names(idx.reduced_query(Q.gt("owner.age", 35)).collect()) == ["h2", "h3"]
    # the nested index still accepts writes
    people[2][0].age = 45
    assert names(idx.reduced_query(Q.gt("owner.age", 35)).collect()) == ["h1", "h2", "h3"]


def test_eq_on_the_nested_object_itself(people):
    idx, _, (alice, bob, carol, cat, dog, dog2) = people
    assert names(idx.reduced_query(Q.eq("owner", bob)).collect()) == ["h2"]
    assert names(idx.reduced_query(Q.ne("owner", bob)).collect()) == ["h1", "h3", "h4", "h5"]


def test_dotted_queries_follow_assignments(people):
    idx, holders, (alice, bob, carol, cat, dog, dog2) = people
    alice.name = "y"
    assert names(idx.reduced_query(Q.eq("owner.name", "y")).collect()) == ["h1", "h2"]
    assert names(idx.reduced_query(Q.eq("owner.name", "x")).collect()) == ["h3"]
    dog.kind = "cat"
    assert names(idx.reduced_query(Q.eq("owner.pet.kind", "cat")).collect()) == ["h1", "h2"]
    assert names(idx.reduced_query(Q.eq("owner.pet.kind", "dog")).collect()) == ["h3"]
    carol.age = 10
    assert names(idx.reduced_query(Q.lt("owner.age", 35)).collect()) == ["h1", "h3"]
    # replacing the nested object itself
    holders[0].owner = Obj(name="new")
    assert names(idx.reduced_query(Q.eq("owner.name", "new")).collect()) == ["h1"]
    assert names(idx.reduced_query(Q.eq("owner.name", "y")).collect()) == ["h2"]
    holders[4].owner = bob  # h5 now shares bob with h2: both hold him
    assert names(idx.reduced_query(Q.eq("owner.name", "y")).collect()) == ["h2", "h5"]


def test_shared_nested_object_answers_with_every_holder():
    shared = Obj(name="s")
    g = [make(f"g{i}", owner=shared) for i in range(3)]
    idx = Index()
    idx.add_object_many(g)
    q = Q.eq("owner.name", "s")
    assert names(idx.reduced_query(q).collect()) == ["g0", "g1", "g2"]
    assert idx.reduced_query(Q.ne("owner.name", "s")).collect() == []
    g[2].owner = None
    assert names(idx.reduced_query(q).collect()) == ["g0", "g1"]
    assert names(idx.reduced_query(Q.ne("owner.name", "s")).collect()) == ["g2"]
    g[0].owner = 5
    assert names(idx.reduced_query(q).collect()) == ["g1"]
    g[1].owner = 6
    assert idx.reduced_query(q).collect() == []




@pytest.mark.parametrize("matched", [1, 31, 32, 33, 100])
def test_dotted_path_maps_every_matched_nested_object_to_all_its_referrers(matched):
    # Referrer counts from one (held inline) past a heap list to a bitmap, over
    # enough matched nested objects to span several batches of them.
    rnd = random.Random(matched)
    addresses = [Obj(city="x" if i < matched else "y") for i in range(matched + 20)]
    customers = [Obj(address=a) for a in addresses]
    orders = []
    for i, c in enumerate(customers):
        orders += [Obj(customer=c, n=len(orders)) for _ in range(300 if i == 0 else rnd.choice([1, 2, 5, 12]))]
    rnd.shuffle(orders)
    idx = Index()
    idx.add_object_many(orders)
    expected = sorted(o.n for o in orders if o.customer.address.city == "x")
    got = [o.n for o in idx.reduced_query(Q.eq("customer.address.city", "x")).collect()]
    assert sorted(got) == expected and len(got) == len(expected)


def test_and_stops_at_an_equality_whose_stored_set_a_reduce_emptied():
    # Six holders make the value's set a bitmap, which stays one when the
    # reduce empties it; the and must end there, as for any empty condition,
    # before the second condition (which cannot be evaluated) is reached.
    held = [make(f"o{i}", a=0) for i in range(6)]
    other = make("x", a=1)
    idx = Index()
    idx.add_object_many([*held, other])
    idx.reduce(a=1)
    assert idx.reduced_query(Q.and_(Q.eq("a", 0), Q.gt("a", other))).collect() == []
    with pytest.raises(BaseException) as info:
        idx.reduced_query(Q.and_(Q.eq("a", 1), Q.gt("a", other)))
    assert_internal_failure(info)
