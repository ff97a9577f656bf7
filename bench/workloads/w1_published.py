"""W1, the peers' published workload.

N objects with `size` (int 1-100), `type` (5 values), `color` (5), `shape` (4);
queries on type, color and shape equality and size in an inclusive range of
10 values, results as lists.
"""

from __future__ import annotations

import functools

import numpy as np

from common import OURS, Context, bench_queries, plain_and_ours, object_array, pick, pool, rng
from peers import SQLITE_SHAPED, PurePyIndex, have, pandas_frame, sqlite_table

NAME = "W1"


def run(ctx: Context) -> list[dict]:
    from Quillmarsh import Index, PyQueryExpr as Q

    n = 100_000 if ctx.quick else 2_000_000
    nq = 200 if ctx.quick else 1000
    r = rng(ctx, 1)
    types, colors, shapes = pool("type", 5), pool("color", 5), pool("shape", 4)
    size = r.integers(1, 101, n)
    tc, cc, sc = r.integers(0, 5, n), r.integers(0, 5, n), r.integers(0, 4, n)
    cols = {"k": list(range(n)), "size": size.tolist(), "type": pick(types, tc), "color": pick(colors, cc),
            "shape": pick(shapes, sc)}
    qt, qc, qs, qlo = r.integers(0, 5, nq), r.integers(0, 5, nq), r.integers(0, 4, nq), r.integers(1, 92, nq)
    args = [(types[a], colors[b], shapes[c], int(lo), int(lo) + 9) for a, b, c, lo in zip(qt, qc, qs, qlo)]
    truths = []
    for a, b, c, lo in zip(qt[:10], qc[:10], qs[:10], qlo[:10]):
        m = (tc == a) & (cc == b) & (sc == c) & (size >= lo) & (size <= lo + 9)
        truths.append(frozenset(np.flatnonzero(m).tolist()))
    hits = float(np.mean([len(t) for t in truths]))
    ctx.log(f"{NAME}: n={n}, {nq} queries, mean hits {hits:.0f}")

    plain, objs = plain_and_ours(cols)

    def ours():
        ix = Index()
        ix.add_object_many(objs)
        eq, bt, and_ = Q.eq, Q.bt, Q.and_

        def query(a):
            t, c, s, lo, hi = a
            return ix.reduced_query(and_(eq("type", t), eq("color", c), eq("shape", s), bt("size", lo, hi))).collect()

        return ix, {"query": query}

    def ours_keywords():
        ix = Index()
        ix.add_object_many(objs)
        get = ix.get_by_attribute

        def query(a):
            t, c, s, lo, hi = a
            return get(type=t, color=c, shape=s, size=list(range(lo, hi + 1)))

        return ix, {"query": query}

    def purepy():
        pp = PurePyIndex(plain, ["type", "color", "shape"], ["size"])
        return pp, {"query": lambda a: pp.query({"type": a[0], "color": a[1], "shape": a[2]}, {"size": (a[3], a[4])})}

    def sqlite(**indexes):
        conn = sqlite_table("t", {c: v for c, v in cols.items() if c != "k"}, **indexes)
        sql = "SELECT pos FROM t WHERE type=? AND color=? AND shape=? AND size BETWEEN ? AND ?"
        ex = conn.execute
        return conn, {"query": lambda a: [plain[r[0]] for r in ex(sql, a)]}

    def pandas():
        df = pandas_frame({c: v for c, v in cols.items() if c != "k"}, categorical=["type", "color", "shape"])
        arr = object_array(plain)

        def query(a):
            t, c, s, lo, hi = a
            m = (df["type"] == t) & (df["color"] == c) & (df["shape"] == s) & df["size"].between(lo, hi)
            return arr[m.to_numpy()].tolist()

        return (df, arr), {"query": query}

    def dex(cls):
        def build():
            d = cls(plain, ["size", "type", "color", "shape"])
            return d, {"query": lambda a: d[{"type": a[0], "color": a[1], "shape": a[2], "size": {">=": a[3], "<=": a[4]}}]}
        return build

    def littletable():
        import littletable as lt

        tbl = lt.Table()
        for c in ("size", "type", "color", "shape"):
            tbl.create_index(c)
        tbl.insert_many(plain)
        within = lt.Table.within
        return tbl, {"query": lambda a: list(tbl.where(type=a[0], color=a[1], shape=a[2], size=within(a[3], a[4])))}

    systems = [(OURS, ours), (OURS + " (keywords)", ours_keywords), ("pure-Python", purepy), ("sqlite3", sqlite),
               (SQLITE_SHAPED, functools.partial(sqlite, index=[], composite=[("type", "color", "shape", "size")])),
               ("pandas", pandas)]
    if have("ducks"):
        from ducks import Dex, FrozenDex

        systems += [("ducks Dex", dex(Dex)), ("ducks FrozenDex", dex(FrozenDex))]
    if have("littletable"):
        systems.append(("littletable", littletable))
    rows = bench_queries(ctx, NAME, n, systems, {"query": (args, truths)}, budget=0.4 if ctx.quick else 6.0)
    for rw in rows:
        rw["hits"] = round(hits)
    del plain, objs
    return rows


def targets(rows: list[dict]) -> list[dict]:
    from common import speedup_target

    return [speedup_target(NAME, rows, "query", peer, f) for peer, f in
            (("ducks FrozenDex", 5), ("ducks Dex", 10), ("sqlite3", 50))]
