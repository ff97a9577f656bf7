"""W3, ranges on a unique float and on an int, alone and AND-ed with a category.

Objects with `f` (unique float in [0, 1)), `i` (int in [0, 100000)) and `cat`
(10 strings). Inclusive ranges selecting 0.01%, 1%, 10% and 50% of the
objects; the AND adds `cat == c` (10%).

Three floors are timed beside the systems: each answer built from prepared
positions (numpy, as a user holding ids would); each answer prepared as a
view of an index before the run, so that a call only lists the view's
objects, which is the least that an index keeping ids (as ours does) does;
and a prepared answer list copied, which is the least that any system
returning a new list of the objects does. A missed target whose required
time is below the copy, or else below listing the prepared view, is marked
as such.
"""

from __future__ import annotations

import functools

import numpy as np

from common import OURS, Context, below_floor_note, bench_queries, find, fmt_time, plain_and_ours, object_array, pick, \
    pool, rng, speedup_target, target
from peers import SQLITE_SHAPED, PurePyIndex, have, pandas_frame, sqlite_table

NAME = "W3"
LIST_FLOOR = "floor: list from ids"
# The least any system returning a new list of the answer's objects does:
# copying a list of them prepared before the run.
COPY_FLOOR = "floor: prepared list copy"
# The least an index that keeps ids does: turning an answer's ids into objects.
VIEW_FLOOR = "floor: prepared view"
SELECTIVITIES = [("0.01%", 0.0001), ("1%", 0.01), ("10%", 0.1), ("50%", 0.5)]
I_RANGE = 100_000


def case_name(attr: str, sel: str, with_cat: bool) -> str:
    return f"{'float' if attr == 'f' else 'int'} {sel}{' & cat' if with_cat else ''}"


def run(ctx: Context) -> list[dict]:
    from Quillmarsh import Index, PyQueryExpr as Q

    n = 100_000 if ctx.quick else 1_000_000
    r = rng(ctx, 3)
    cats = pool("cat", 10)
    f = r.random(n)
    i = r.integers(0, I_RANGE, n)
    catc = r.integers(0, 10, n)
    cols = {"k": list(range(n)), "f": f.tolist(), "i": i.tolist(), "cat": pick(cats, catc)}

    cases = {}
    positions = {}  # case -> the hit positions of each query, ascending
    for attr in ("f", "i"):
        for sel_name, sel in SELECTIVITIES:
            nq = {"0.01%": 60, "1%": 30, "10%": 10, "50%": 5}[sel_name]
            if attr == "f":
                los = r.random(nq) * (1 - sel)
                qs = [(float(lo), float(lo + sel)) for lo in los]
            else:
                w = int(sel * I_RANGE)
                los = r.integers(0, I_RANGE - w + 1, nq)
                qs = [(int(lo), int(lo) + w - 1) for lo in los]
            col = f if attr == "f" else i
            for with_cat in (False, True):
                cq = r.integers(0, 10, nq).tolist()
                args = [(attr, lo, hi, cats[c] if with_cat else None) for (lo, hi), c in zip(qs, cq)]
                truths = []
                for (lo, hi), c in list(zip(qs, cq))[:3]:
                    m = (col >= lo) & (col <= hi)
                    if with_cat:
                        m &= catc == c
                    truths.append(frozenset(np.flatnonzero(m).tolist()))
                cases[case_name(attr, sel_name, with_cat)] = (args, truths)
                positions[case_name(attr, sel_name, with_cat)] = [
                    np.flatnonzero((col >= lo) & (col <= hi) & ((catc == c) if with_cat else True))
                    for (lo, hi), c in zip(qs, cq)]
    ctx.log(f"{NAME}: n={n}, {len(cases)} cases")

    plain, objs = plain_and_ours(cols)

    def expression(a):
        attr, lo, hi, c = a
        return Q.bt(attr, lo, hi) if c is None else Q.and_(Q.eq("cat", c), Q.bt(attr, lo, hi))

    def ours():
        ix = Index()
        ix.add_object_many(objs)
        rq, bt, eq, and_ = ix.reduced_query, Q.bt, Q.eq, Q.and_

        def query(a):
            attr, lo, hi, c = a
            e = bt(attr, lo, hi) if c is None else and_(eq("cat", c), bt(attr, lo, hi))
            return rq(e).collect()

        return ix, {c: query for c in cases}

    def view_floor():
        # Every answer searched for before the run; a call only lists its view.
        ix = Index()
        ix.add_object_many(objs)
        fns = {}
        for c, (args, _) in cases.items():
            prepared = {id(a): ix.reduced_query(expression(a)).collect for a in args}
            fns[c] = lambda a, prepared=prepared: prepared[id(a)]()
        return ix, fns

    def list_floor():
        # Building each answer list from prepared positions: no search at all.
        arr = object_array(objs)
        fns = {}
        for c, (args, _) in cases.items():
            prepared = {id(a): p for a, p in zip(args, positions[c])}
            fns[c] = lambda a, prepared=prepared: arr[prepared[id(a)]].tolist()
        return arr, fns

    def copy_floor():
        # The prepared lists live in the closures, which are also the handle.
        fns = {}
        for c, (args, _) in cases.items():
            prepared = {id(a): [objs[i] for i in p] for a, p in zip(args, positions[c])}
            fns[c] = lambda a, prepared=prepared: prepared[id(a)].copy()
        return fns, fns

    def purepy():
        pp = PurePyIndex(plain, ["cat"], ["f", "i"])

        def query(a):
            attr, lo, hi, c = a
            if c is None:
                return pp.range(attr, lo, hi)
            return pp.query({"cat": c}, {attr: (lo, hi)})

        return pp, {c: query for c in cases}

    def sqlite(**indexes):
        conn = sqlite_table("t", {"f": cols["f"], "i": cols["i"], "cat": cols["cat"]}, **indexes)
        ex = conn.execute

        def query(a):
            attr, lo, hi, c = a
            if c is None:
                rows = ex(f"SELECT pos FROM t WHERE {attr} BETWEEN ? AND ?", (lo, hi))
            else:
                rows = ex(f"SELECT pos FROM t WHERE {attr} BETWEEN ? AND ? AND cat=?", (lo, hi, c))
            return [plain[r[0]] for r in rows]

        return conn, {c: query for c in cases}

    def pandas():
        df = pandas_frame({"f": f, "i": i, "cat": cols["cat"]}, categorical=["cat"])
        arr = object_array(plain)

        def query(a):
            attr, lo, hi, c = a
            m = df[attr].between(lo, hi)
            if c is not None:
                m &= df["cat"] == c
            return arr[m.to_numpy()].tolist()

        return (df, arr), {c: query for c in cases}

    def dex(cls):
        def build():
            d = cls(plain, ["f", "i", "cat"])

            def query(a):
                attr, lo, hi, c = a
                q = {attr: {">=": lo, "<=": hi}}
                if c is not None:
                    q["cat"] = c
                return d[q]

            return d, {c: query for c in cases}
        return build

    def littletable():
        import littletable as lt

        tbl = lt.Table()
        for c in ("f", "i", "cat"):
            tbl.create_index(c)
        tbl.insert_many(plain)
        within = lt.Table.within

        def query(a):
            attr, lo, hi, c = a
            kw = {attr: within(lo, hi)}
            if c is not None:
                kw["cat"] = c
            return list(tbl.where(**kw))

        return tbl, {c: query for c in cases}

    systems = [(OURS, ours), (LIST_FLOOR, list_floor), (VIEW_FLOOR, view_floor), (COPY_FLOOR, copy_floor),
               ("pure-Python", purepy),
               ("sqlite3", sqlite),
               (SQLITE_SHAPED, functools.partial(sqlite, index=["f", "i"], composite=[("cat", "f"), ("cat", "i")])),
               ("pandas", pandas)]
    if have("ducks"):
        from ducks import Dex, FrozenDex

        systems += [("ducks Dex", dex(Dex)), ("ducks FrozenDex", dex(FrozenDex))]
    if have("littletable"):
        systems.append(("littletable", littletable))
    rows = bench_queries(ctx, NAME, n, systems, cases, reps=3 if ctx.quick else 5,
                         budget=0.1 if ctx.quick else 2.0, check=1 if ctx.quick else 3)
    del plain, objs
    return rows


def targets(rows: list[dict]) -> list[dict]:
    out = []
    peers = sorted({r["system"] for r in rows if not r["system"].startswith((OURS, "floor:"))})
    for attr in ("f", "i"):
        for sel_name, _ in SELECTIVITIES:
            for with_cat in (False, True):
                case = case_name(attr, sel_name, with_cat)
                if sel_name != "50%":
                    copy, view = find(rows, case, COPY_FLOOR), find(rows, case, VIEW_FLOOR)
                    for peer, factor in (("pure-Python", 5), ("pandas", 3), ("sqlite3", 20)):
                        t, p = speedup_target(NAME, rows, case, peer, factor), find(rows, case, peer)
                        t = below_floor_note(t, p, factor, copy, "copying the answer list")
                        if "needs" not in t["measured"]:
                            t = below_floor_note(t, p, factor, view, "listing a view of the answer prepared beforehand")
                        out.append(t)
                else:
                    o = find(rows, case, OURS)
                    ps = [p for p in (find(rows, case, s) for s in peers)
                          if p and p["value"] is not None and p["status"] == "ok"]
                    if o and o["value"] and ps:
                        best = min(ps, key=lambda p: p["value"])
                        q = best["value"] / o["value"]
                        measured = f"{q:.2f}× vs the fastest peer ({best['system']})"
                        view = find(rows, case, VIEW_FLOOR)
                        if q < 1 and view and view["value"] and view["value"] > best["value"]:
                            measured += (f"; it takes {fmt_time(best['value'])}, less than listing a view of the "
                                         f"answer prepared beforehand ({fmt_time(view['value'])})")
                        out.append(target(NAME, f"{case}: never slower than any peer", measured, q >= 1))
    return out
