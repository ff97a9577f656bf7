"""W6, build time and memory: objects alone, then the index over them.

N objects with 6 attributes: `k` (unique int), `f` (unique float), `a` (int,
100 values), `b` (5 strings), `c` (int, 10 values), `d` (int, 1000 values).
The attribute values are created first and shared, so the object figures
measure the objects themselves; an Indexable with no attributes is measured
too, as the part of an object's cost that no attribute adds. Index builds
index all 6 attributes (the pure-Python index: a value -> set dict per
attribute and a sorted list per numeric attribute; sqlite3: INSERT plus one
index per column; ducks Dex and FrozenDex; littletable with one index per
attribute; pandas: the DataFrame).

Memory is the RSS delta (every heap, native ones included) and, in a second
untimed pass over at most 200,000 of the objects, the tracemalloc delta
(Python allocators and numpy only: our native structures and SQLite's heap do
not show there, so that pass is skipped for them).
"""

from __future__ import annotations

from common import OURS, Context, MemoryDelta, fmt_time, perf, pick, pool, rng, row, target, trim
from peers import PurePyIndex, have, pandas_frame, sqlite_table

NAME = "W6"
PLAIN = "plain object (__dict__)"
SLOTS = "plain object (__slots__)"
EMPTY = "Quillmarsh, no attributes"
# Each attribute is kept as its object, its classification (with an int or
# float payload) and its hash: at least three 8-byte words however packed.
VALUE_WORDS_BYTES = 24


class PlainSix:
    def __init__(self, k, f, a, b, c, d):
        self.k = k
        self.f = f
        self.a = a
        self.b = b
        self.c = c
        self.d = d


class SlotsSix:
    __slots__ = ("k", "f", "a", "b", "c", "d")
    __init__ = PlainSix.__init__


def run(ctx: Context) -> list[dict]:
    from Quillmarsh import Index, Indexable

    n = 100_000 if ctx.quick else 1_000_000
    r = rng(ctx, 6)
    cols = {"k": list(range(n)), "f": r.random(n).tolist(), "a": r.integers(0, 100, n).tolist(),
            "b": pick(pool("b", 5), r.integers(0, 5, n)), "c": r.integers(0, 10, n).tolist(),
            "d": r.integers(0, 1000, n).tolist()}
    names = list(cols)
    ctx.log(f"{NAME}: n={n}, 6 attributes")

    class Item(Indexable):
        pass

    rows = []

    n_traced = min(n, 200_000)

    def objects(label, make):
        t0 = perf()
        with MemoryDelta() as m:
            objs = make(n)
            t = perf() - t0
        with MemoryDelta(traced=True) as mt:
            objs2 = make(n_traced)
        del objs2
        rows.append(row(NAME, "create N objects", label, n, t))
        rows.append(row(NAME, "object bytes/object (RSS)", label, n, m.rss / n, unit="B/obj"))
        rows.append(row(NAME, "object bytes/object (tracemalloc)", label, n, mt.traced_bytes / n_traced, unit="B/obj",
                        note="tracemalloc does not see native allocations: Quillmarsh attribute maps are not in "
                             "its 'object bytes/object (tracemalloc)' figure" if label == OURS else ""))
        ctx.log(f"  {NAME} {label:<26} create {fmt_time(t):>10}  {m.rss / n:6.0f} B/obj RSS  "
                f"{mt.traced_bytes / n_traced:6.0f} B/obj traced")
        return objs

    cols_rows = list(zip(*cols.values()))
    objs_ours = objects(OURS, lambda m: [Item(k=k, f=f, a=a, b=b, c=c, d=d) for k, f, a, b, c, d in (cols_rows if m == n else cols_rows[:m])])
    plain = objects(PLAIN, lambda m: [PlainSix(*v) for v in (cols_rows if m == n else cols_rows[:m])])
    objects(SLOTS, lambda m: [SlotsSix(*v) for v in (cols_rows if m == n else cols_rows[:m])])
    # What an Indexable costs before its attributes: the object, its id, its
    # list of indexes and its (empty) attribute map.
    objects(EMPTY, lambda m: [Item() for _ in range(m)])
    del cols_rows
    trim()

    def build_ours(m=n):
        ix = Index()
        ix.add_object_many(objs_ours if m == n else objs_ours[:m])
        return ix

    def build_dex(cls):
        return lambda m=n: cls(plain if m == n else plain[:m], names)

    def build_lt(m=n):
        import littletable as lt

        tbl = lt.Table()
        tbl.create_index("k", unique=True)
        for c in names[1:]:
            tbl.create_index(c)
        tbl.insert_many(plain if m == n else plain[:m])
        return tbl

    builds = [(OURS, build_ours),
              ("pure-Python", lambda m=n: PurePyIndex(plain if m == n else plain[:m], names, ["k", "f", "a", "c", "d"])),
              ("sqlite3", lambda m=n: sqlite_table("t", cols if m == n else {c: v[:m] for c, v in cols.items()})),
              ("pandas", lambda m=n: pandas_frame(cols if m == n else {c: v[:m] for c, v in cols.items()}, categorical=["b"]))]
    if have("ducks"):
        from ducks import Dex, FrozenDex

        builds += [("ducks Dex", build_dex(Dex)), ("ducks FrozenDex", build_dex(FrozenDex))]
    if have("littletable"):
        builds.append(("littletable", build_lt))
    for label, build in builds:
        t0 = perf()
        with MemoryDelta() as m:
            h = build()
            t = perf() - t0
        del h
        traced = None
        if label not in (OURS, "sqlite3"):
            with MemoryDelta(traced=True) as mt:
                h = build(n_traced)
            del h
            traced = mt.traced_bytes / n_traced
        trim()
        rows.append(row(NAME, "build index over N objects", label, n, t))
        rows.append(row(NAME, "index bytes/object (RSS)", label, n, m.rss / n, unit="B/obj"))
        rows.append(row(NAME, "index bytes/object (tracemalloc)", label, n, traced, unit="B/obj",
                        status="ok" if traced is not None else "n/a",
                        note="tracemalloc does not see native heaps: no tracemalloc figure for the Quillmarsh and "
                             "sqlite3 indexes" if traced is None else ""))
        ctx.log(f"  {NAME} {label:<26} build {fmt_time(t):>10}  {m.rss / n:6.0f} B/obj RSS  "
                f"{'-' if traced is None else round(traced):>6} B/obj traced")
    del objs_ours, plain
    return rows


def targets(rows: list[dict]) -> list[dict]:
    def val(case, system):
        return next((r["value"] for r in rows if r["case"] == case and r["system"] == system), None)

    out = []
    b = val("build index over N objects", OURS)
    for peer in ("sqlite3", "ducks Dex"):
        p = val("build index over N objects", peer)
        if b and p:
            out.append(target(NAME, f"build at least as fast as {peer}", f"{p / b:.2f}× ({fmt_time(b)} vs {fmt_time(p)})",
                              b <= p))
    o, pl = val("object bytes/object (RSS)", OURS), val("object bytes/object (RSS)", PLAIN)
    if o is not None and pl is not None:
        e = val("object bytes/object (RSS)", EMPTY)
        why = ""
        if o > pl and e is not None:
            why = (f"; an Indexable with no attributes already takes {e:.0f} B, and its six values, each kept "
                   f"as object, classification and hash, need at least {6 * VALUE_WORDS_BYTES} B more")
        out.append(target(NAME, "an Indexable with 6 attributes: no more memory than a plain __dict__ object",
                          f"{o:.0f} vs {pl:.0f} B/object (RSS){why}", o <= pl))
    o, d = val("index bytes/object (RSS)", OURS), val("index bytes/object (RSS)", "ducks Dex")
    if o is not None and d is not None:
        out.append(target(NAME, "index bytes per object no more than ducks Dex", f"{o:.0f} vs {d:.0f} B/object (RSS)",
                          o <= d))
    return out
