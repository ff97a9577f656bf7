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
not show there, so that pass is skipped for them). Each memory figure is
taken in a fresh interpreter that makes the same data and measures that one
system alone (the median of several such processes in a full run): measured
one after another in one process, each build would reuse the heap that the
builds before it freed, and the figures would depend on their order.
Build and creation times are taken first, in this process, one system after
another; the memory processes run afterwards, two at a time.
"""

from __future__ import annotations

import functools
import json
import statistics
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

if __name__ == "__main__":  # a memory-measuring child: bench/ holds the shared modules
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import numpy as np

from common import OURS, Context, MemoryDelta, fmt_time, perf, pick, pool, row, target, trim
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


SALT = 6
NAMES = ["k", "f", "a", "b", "c", "d"]
N_TRACED_MAX = 200_000
# Memory figures: fresh processes per system, the median of this many.
MEMORY_RUNS = {True: 1, False: 3}


def columns(seed: int, n: int) -> dict[str, list]:
    r = np.random.default_rng(seed + SALT)
    return {"k": list(range(n)), "f": r.random(n).tolist(), "a": r.integers(0, 100, n).tolist(),
            "b": pick(pool("b", 5), r.integers(0, 5, n)), "c": r.integers(0, 10, n).tolist(),
            "d": r.integers(0, 1000, n).tolist()}


@functools.cache
def item_class():
    from Quillmarsh import Indexable

    class Item(Indexable):
        pass

    return Item


def object_makers() -> dict:
    """label -> make(rows): the objects of the given attribute rows."""
    item = item_class()
    return {OURS: lambda rows: [item(k=k, f=f, a=a, b=b, c=c, d=d) for k, f, a, b, c, d in rows],
            PLAIN: lambda rows: [PlainSix(*v) for v in rows],
            SLOTS: lambda rows: [SlotsSix(*v) for v in rows],
            # What an Indexable costs before its attributes: the object, its
            # id, its list of indexes and its (empty) attribute map.
            EMPTY: lambda rows: [item() for _ in rows]}


def builders(cols: dict[str, list], objs_ours: list, plain: list) -> list[tuple[str, object]]:
    """(label, build(m)): each system's index over the first m objects."""
    from Quillmarsh import Index

    n = len(plain)

    def build_ours(m):
        ix = Index()
        ix.add_object_many(objs_ours if m == n else objs_ours[:m])
        return ix

    def build_dex(cls):
        return lambda m: cls(plain if m == n else plain[:m], NAMES)

    def build_lt(m):
        import littletable as lt

        tbl = lt.Table()
        tbl.create_index("k", unique=True)
        for c in NAMES[1:]:
            tbl.create_index(c)
        tbl.insert_many(plain if m == n else plain[:m])
        return tbl

    def first(m):
        return cols if m == n else {c: v[:m] for c, v in cols.items()}

    builds = [(OURS, build_ours),
              ("pure-Python", lambda m: PurePyIndex(plain if m == n else plain[:m], NAMES, ["k", "f", "a", "c", "d"])),
              ("sqlite3", lambda m: sqlite_table("t", first(m))),
              ("pandas", lambda m: pandas_frame(first(m), categorical=["b"]))]
    if have("ducks"):
        from ducks import Dex, FrozenDex

        builds += [("ducks Dex", build_dex(Dex)), ("ducks FrozenDex", build_dex(FrozenDex))]
    if have("littletable"):
        builds.append(("littletable", build_lt))
    return builds


def measure_memory(kind: str, label: str, n: int, seed: int) -> dict:
    """In a fresh process: the RSS bytes per object of making `label`'s objects
    (kind "objects") or of building `label`'s index over them (kind "index"),
    and the tracemalloc bytes per object of a second, smaller pass (None where
    tracemalloc cannot see the memory)."""
    cols = columns(seed, n)
    rows = list(zip(*cols.values()))
    n_traced = min(n, N_TRACED_MAX)
    if kind == "objects":
        make = object_makers()[label]
        with MemoryDelta() as m:
            objs = make(rows)
        del objs
        trim()
        with MemoryDelta(traced=True) as mt:
            objs = make(rows[:n_traced])
        return {"rss": m.rss / n, "traced": mt.traced_bytes / n_traced}
    makers = object_makers()
    objs_ours = makers[OURS](rows) if label == OURS else []
    plain = makers[PLAIN](rows)
    del rows
    build = dict(builders(cols, objs_ours, plain))[label]
    with MemoryDelta() as m:
        h = build(n)
    del h
    trim()
    traced = None
    if label not in (OURS, "sqlite3"):
        with MemoryDelta(traced=True) as mt:
            h = build(n_traced)
        traced = mt.traced_bytes / n_traced
    return {"rss": m.rss / n, "traced": traced}


def memory_in_fresh_processes(jobs: list[tuple[str, str]], n: int, seed: int, runs: int) -> dict:
    """{(kind, label): figures} for every job, each the median of `runs`
    fresh processes. Two processes run at a time: each measures only its own
    heap, and the timed part of the workload is over by then."""
    def one(job):
        kind, label = job
        out = subprocess.run([sys.executable, str(Path(__file__).resolve()), kind, label, str(n), str(seed)],
                             check=True, capture_output=True, text=True)
        return job, json.loads(out.stdout.strip().splitlines()[-1])

    with ThreadPoolExecutor(max_workers=2) as pool_:
        results = list(pool_.map(one, [job for job in jobs for _ in range(runs)]))
    figures = {}
    for job, figure in results:
        figures.setdefault(job, []).append(figure)
    out = {}
    for job, fs in figures.items():
        traced = [f["traced"] for f in fs if f["traced"] is not None]
        out[job] = {"rss": statistics.median(f["rss"] for f in fs),
                    "traced": statistics.median(traced) if traced else None}
    return out


def run(ctx: Context) -> list[dict]:
    n = 100_000 if ctx.quick else 1_000_000
    runs = MEMORY_RUNS[ctx.quick]
    cols = columns(ctx.seed, n)
    ctx.log(f"{NAME}: n={n}, 6 attributes; memory in fresh processes, median of {runs}")

    cols_rows = list(zip(*cols.values()))
    made, created, built = {}, {}, {}
    for label, make in object_makers().items():
        t0 = perf()
        objs = make(cols_rows)
        created[label] = perf() - t0
        if label in (OURS, PLAIN):
            made[label] = objs
        del objs
        trim()
    del cols_rows
    for label, build in builders(cols, made[OURS], made[PLAIN]):
        trim()
        t0 = perf()
        h = build(n)
        built[label] = perf() - t0
        del h
    made.clear()
    trim()

    memory = memory_in_fresh_processes([("objects", label) for label in created] + [("index", label) for label in built],
                                       n, ctx.seed, runs)
    rows = []
    for label, t in created.items():
        mem = memory[("objects", label)]
        rows.append(row(NAME, "create N objects", label, n, t))
        rows.append(row(NAME, "object bytes/object (RSS)", label, n, mem["rss"], unit="B/obj"))
        rows.append(row(NAME, "object bytes/object (tracemalloc)", label, n, mem["traced"], unit="B/obj",
                        note="tracemalloc does not see native allocations: Quillmarsh attribute maps are not in "
                             "its 'object bytes/object (tracemalloc)' figure" if label == OURS else ""))
        ctx.log(f"  {NAME} {label:<26} create {fmt_time(t):>10}  {mem['rss']:6.0f} B/obj RSS  "
                f"{mem['traced']:6.0f} B/obj traced")
    for label, t in built.items():
        mem = memory[("index", label)]
        traced = mem["traced"]
        rows.append(row(NAME, "build index over N objects", label, n, t))
        rows.append(row(NAME, "index bytes/object (RSS)", label, n, mem["rss"], unit="B/obj"))
        rows.append(row(NAME, "index bytes/object (tracemalloc)", label, n, traced, unit="B/obj",
                        status="ok" if traced is not None else "n/a",
                        note="tracemalloc does not see native heaps: no tracemalloc figure for the Quillmarsh and "
                             "sqlite3 indexes" if traced is None else ""))
        ctx.log(f"  {NAME} {label:<26} build {fmt_time(t):>10}  {mem['rss']:6.0f} B/obj RSS  "
                f"{'-' if traced is None else round(traced):>6} B/obj traced")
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


if __name__ == "__main__":
    kind, label, n_text, seed_text = sys.argv[1:5]
    print(json.dumps(measure_memory(kind, label, int(n_text), int(seed_text))))
