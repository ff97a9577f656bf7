"""W2, equality lookups: unique key, ≈1% hits, ≈20% hits, 3-keyword AND.

Objects with `k` (unique int), `med` (100 values, ≈1% hits), `low` (5 strings,
≈20%) and `tri` (10 values); the AND is low, med and tri together. Ours is
timed through get_by_attribute and through reduced(...).collect(). Two
floors are timed in the same run: `dict.get` returning an already built list
of the same objects (for the unique key the prepared dict holds a list for
every one of the N keys, as an index would), and building that list from a prepared id array
(`numpy object array[ids].tolist()` and `list(map(objs.__getitem__, ids))`;
the list targets use the faster of the two). Systems with a keyword API (ours,
the pure-Python index, littletable) are all called the same way: one lambda
that passes the case's keywords written out.
"""

from __future__ import annotations

import numpy as np

from common import (OURS, Context, below_floor_note, bench_queries, fmt_time, find, plain_and_ours, object_array, pick, pool,
                    rng, speedup_target, target)
from peers import PurePyIndex, have, pandas_frame, sqlite_table

NAME = "W2"
GET = OURS
REDUCED = OURS + " reduced().collect()"
FLOOR = "floor: dict.get"
LIST_FLOOR = "floor: list from ids"
MAP_FLOOR = "floor: list from ids (map)"


def run(ctx: Context) -> list[dict]:
    sizes = [20_000, 100_000] if ctx.quick else [100_000, 1_000_000]
    rows = []
    for n in sizes:
        rows += run_size(ctx, n)
    return rows


def run_size(ctx: Context, n: int) -> list[dict]:
    from Quillmarsh import Index

    r = rng(ctx, 2 + n)
    lows = pool("low", 5)
    k = r.permutation(n)
    med, lowc, tri = r.integers(0, 100, n), r.integers(0, 5, n), r.integers(0, 10, n)
    cols = {"k": k.tolist(), "med": med.tolist(), "low": pick(lows, lowc), "tri": tri.tolist()}
    pos_of_k = np.empty(n, dtype=np.int64)
    pos_of_k[k] = np.arange(n)

    uq = r.integers(0, n, 1000).tolist()
    mq = r.integers(0, 100, 100).tolist()
    lq = list(range(5))
    aq = [(int(a), int(b), int(c)) for a, b, c in zip(r.integers(0, 5, 200), r.integers(0, 100, 200),
                                                        r.integers(0, 10, 200))]

    def positions(case, a):
        if case == "unique key (1 hit)":
            return np.array([pos_of_k[a]])
        if case == "medium (≈1%)":
            return np.flatnonzero(med == a)
        if case == "low (≈20%)":
            return np.flatnonzero(lowc == a)
        return np.flatnonzero((lowc == a[0]) & (med == a[1]) & (tri == a[2]))

    # Every system gets the same argument objects; each system's fn translates them.
    cases = {
        "unique key (1 hit)": uq,
        "medium (≈1%)": mq,
        "low (≈20%)": lq,
        "3-keyword AND": aq,
    }
    pos = {c: {(a if not isinstance(a, list) else tuple(a)): positions(c, a) for a in args} for c, args in cases.items()}
    key_of_pos = k
    truth = {c: [frozenset(key_of_pos[pos[c][a]].tolist()) for a in args[:5]] for c, args in cases.items()}
    spec = {c: (args, truth[c]) for c, args in cases.items()}
    hits = {c: float(np.mean([len(p) for p in pos[c].values()])) for c in cases}
    ctx.log(f"{NAME}: n={n}; mean hits " + ", ".join(f"{c}: {h:.0f}" for c, h in hits.items()))

    def kw(case, a):
        if case == "unique key (1 hit)":
            return {"k": a}
        if case == "medium (≈1%)":
            return {"med": a}
        if case == "low (≈20%)":
            return {"low": lows[a]}
        return {"low": lows[a[0]], "med": a[1], "tri": a[2]}

    plain, objs = plain_and_ours(cols)

    def keyword_calls(f):
        # Every keyword API gets the same adapter: one call of f with the case's
        # keywords written out, so no system pays for building a dict per query.
        return {
            "unique key (1 hit)": lambda a: f(k=a),
            "medium (≈1%)": lambda a: f(med=a),
            "low (≈20%)": lambda a: f(low=lows[a]),
            "3-keyword AND": lambda a: f(low=lows[a[0]], med=a[1], tri=a[2]),
        }

    def ours_get():
        ix = Index()
        ix.add_object_many(objs)
        return ix, keyword_calls(ix.get_by_attribute)

    def ours_reduced():
        ix = Index()
        ix.add_object_many(objs)
        red = ix.reduced
        l0 = lows
        return ix, {
            "unique key (1 hit)": lambda a: red(k=a).collect(),
            "medium (≈1%)": lambda a: red(med=a).collect(),
            "low (≈20%)": lambda a: red(low=l0[a]).collect(),
            "3-keyword AND": lambda a: red(low=l0[a[0]], med=a[1], tri=a[2]).collect(),
        }

    def floor():
        # The same objects (ours), already in the lists a lookup would return.
        arr = object_array(objs)
        prepared = {c: {a: arr[p].tolist() for a, p in pos[c].items()} for c in cases}
        # The unique-key floor holds a list for every key, as an index of all N keys would.
        prepared["unique key (1 hit)"] = {kk: [o] for kk, o in zip(k.tolist(), objs)}
        fns = {}
        for c in cases:
            g = prepared[c].get
            fns[c] = g if c != "3-keyword AND" else (lambda a, g=g: g(a))
        return prepared, fns

    def list_floor():
        arr = object_array(objs)
        fns = {}
        for c in cases:
            p = pos[c]
            fns[c] = lambda a, p=p: arr[p[a]].tolist()
        return arr, fns

    def map_floor():
        getitem = objs.__getitem__
        ids = {c: {a: p.tolist() for a, p in pos[c].items()} for c in cases}
        fns = {}
        for c in cases:
            p = ids[c]
            fns[c] = lambda a, p=p: list(map(getitem, p[a]))
        return ids, fns

    def purepy():
        pp = PurePyIndex(plain, ["k", "med", "low", "tri"])
        return pp, keyword_calls(pp.get)

    def sqlite():
        conn = sqlite_table("t", cols)
        ex = conn.execute
        sqls = {"unique key (1 hit)": "SELECT pos FROM t WHERE k=?", "medium (≈1%)": "SELECT pos FROM t WHERE med=?",
                "low (≈20%)": "SELECT pos FROM t WHERE low=?",
                "3-keyword AND": "SELECT pos FROM t WHERE low=? AND med=? AND tri=?"}
        fns = {}
        for c, sql in sqls.items():
            fns[c] = lambda a, sql=sql, c=c: [plain[r[0]] for r in ex(sql, tuple(kw(c, a).values()))]
        return conn, fns

    def pandas():
        df = pandas_frame(cols, categorical=["low"])
        arr = object_array(plain)

        def q(c, a):
            m = None
            for col, v in kw(c, a).items():
                mm = df[col] == v
                m = mm if m is None else m & mm
            return arr[m.to_numpy()].tolist()

        return (df, arr), {c: (lambda a, c=c: q(c, a)) for c in cases}

    def dex(cls):
        def build():
            d = cls(plain, ["k", "med", "low", "tri"])
            return d, {c: (lambda a, c=c: d[kw(c, a)]) for c in cases}
        return build

    def littletable():
        import littletable as lt

        tbl = lt.Table()
        tbl.create_index("k", unique=True)
        for c in ("med", "low", "tri"):
            tbl.create_index(c)
        tbl.insert_many(plain)
        by_k = tbl.by.k
        fns = {c: (lambda a, where=where: list(where(a))) for c, where in keyword_calls(tbl.where).items()}
        fns["unique key (1 hit)"] = lambda a: [by_k[a]]
        return tbl, fns

    systems = [(GET, ours_get), (REDUCED, ours_reduced), (FLOOR, floor), (LIST_FLOOR, list_floor), (MAP_FLOOR, map_floor),
               ("pure-Python", purepy), ("sqlite3", sqlite), ("pandas", pandas)]
    if have("ducks"):
        from ducks import Dex, FrozenDex

        systems += [("ducks Dex", dex(Dex)), ("ducks FrozenDex", dex(FrozenDex))]
    if have("littletable"):
        systems.append(("littletable", littletable))
    rows = bench_queries(ctx, NAME, n, systems, spec, budget=0.4 if ctx.quick else 3.0)
    for rw in rows:
        if rw["system"] in (FLOOR, LIST_FLOOR, MAP_FLOOR) and rw["case"] == "build":
            rw["note"] = "floors: 'build' is preparing their lists or id arrays"
        rw["hits"] = round(hits.get(rw["case"], 0))
    del plain, objs
    return rows


def targets(rows: list[dict]) -> list[dict]:
    out = []
    for n in sorted({r["n"] for r in rows}):
        case = "unique key (1 hit)"
        o, f = find(rows, case, GET, n), find(rows, case, FLOOR, n)
        if o and f and o["value"] and f["value"]:
            q = o["value"] / f["value"]
            out.append(target(NAME, f"N={n:,} unique key: within 4× of the floor (dict.get)",
                              f"{q:.2f}× ({fmt_time(o['value'])} vs {fmt_time(f['value'])})", q <= 4))
        for peer, factor in (("pure-Python", 3), ("sqlite3", 5)):
            out.append(below_floor_note(speedup_target(NAME, rows, case, peer, factor, n=n, label=f"N={n:,} unique key"),
                                        find(rows, case, peer, n), factor, f, "a dict.get of a prepared list"))
        for case in ("low (≈20%)", "medium (≈1%)"):
            floors = [f for f in (find(rows, case, LIST_FLOOR, n), find(rows, case, MAP_FLOOR, n)) if f and f["value"]]
            lf = min(floors, key=lambda f: f["value"]) if floors else None
            for sysname in (GET, REDUCED):
                o = find(rows, case, sysname, n)
                if o and lf and o["value"] and lf["value"]:
                    q = o["value"] / lf["value"]
                    label = "get_by_attribute" if sysname == GET else "reduced().collect()"
                    out.append(target(NAME, f"N={n:,} {case} {label}: ≤1.5× building the list from an id array (fastest floor)",
                                      f"{q:.2f}× ({fmt_time(o['value'])} vs {fmt_time(lf['value'])})", q <= 1.5))
    return out
