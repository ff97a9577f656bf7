"""W4, churn: 90% lookups, 10% assignments to indexed attributes.

Objects with `k`, `grp` (int, 10,000 values, ≈N/10,000 hits) and `cat` (20
strings). Lookups alternate `grp == v` and `cat == c and grp == v`;
assignments alternate `o.grp = v` and `o.cat = c`. Ours re-files on
assignment by itself; peers update their indexes by hand (pure-Python: move
between sets; sqlite3: UPDATE; pandas: df.at; ducks Dex: remove, assign, add;
littletable: remove, assign, insert). FrozenDex cannot change. Each system
gets its own objects built from the same columns and runs the same operation
sequence in chunks of 1,000 operations; the figure is the median chunk
throughput. Ours, the pure-Python index and the two floors are all built
first and then take their chunks in turns (the order rotating each turn), so
that load from other processes on a shared machine falls on each of them
alike; the slower peers then run one after another, each stopping after a
time budget (a chunk of theirs also ends after a quarter of it). At the end
every system's answers are checked against its own objects' current
attributes.

The floor runs the same sequence with no index at all: a lookup builds its
answer list from a tuple prepared before the run (from the starting
attributes, so it is not checked), and an assignment only sets the attribute
on an Indexable that no index holds. No system can do less, so when the
floor's own throughput is below 3x the best peer, the target cannot be met.

The id floor runs it with the least an index that keeps ids does: every
answer is prepared before the run as a view of an index (one per group and
one per category and group), so a lookup only turns the view's ids into
objects through the index's slots, with no keyword parsing and no
intersection; an assignment, as in the floor, only sets the attribute on an
Indexable that no index holds (a twin of the looked-up one). What it costs
above the floor is what fetching objects by id costs.
"""

from __future__ import annotations

import statistics
from collections import defaultdict

from common import OURS, Context, make_ours, make_plain, object_array, perf, pick, pool, rng, row, target, \
    trim
from peers import PurePyIndex, have, pandas_frame, sqlite_table

NAME = "W4"
GROUPS = 10_000
FLOOR = "floor: prepared answers"
ID_FLOOR = "floor: prepared id sets"
INTERLEAVED = (OURS, FLOOR, ID_FLOOR, "pure-Python")


def columns(r, n: int) -> tuple[list[str], dict[str, list]]:
    """The 20 category strings and the columns `k`, `grp` and `cat` of n objects."""
    cats = pool("cat", 20)
    return cats, {"k": list(range(n)), "grp": r.integers(0, GROUPS, n).tolist(), "cat": pick(cats, r.integers(0, 20, n))}


def operations(r, cats: list[str], n: int, n_ops: int) -> list[tuple]:
    """The run's sequence: 90% lookups alternating ("g", group) and ("a",
    category, group), 10% assignments alternating ("sg", position, group) and
    ("sc", position, category)."""
    kinds = r.random(n_ops)
    vals = r.integers(0, GROUPS, n_ops).tolist()
    cvals = r.integers(0, 20, n_ops).tolist()
    poss = r.integers(0, n, n_ops).tolist()
    ops = []
    flip_get = flip_set = False
    for x, v, c, p in zip(kinds.tolist(), vals, cvals, poss):
        if x < 0.9:
            flip_get = not flip_get
            ops.append(("g", v) if flip_get else ("a", cats[c], v))
        else:
            flip_set = not flip_set
            ops.append(("sg", p, v) if flip_set else ("sc", p, cats[c]))
    return ops


def ours_apply(objs: list, index):
    """Runs one operation of the sequence on our index: a lookup returns its
    list; an assignment sets the attribute and the index follows by itself."""
    get = index.get_by_attribute

    def apply(op):
        t = op[0]
        if t == "g":
            return get(grp=op[1])
        if t == "a":
            return get(cat=op[1], grp=op[2])
        if t == "sg":
            objs[op[1]].grp = op[2]
        else:
            objs[op[1]].cat = op[2]

    return apply


def pure_python_apply(objs: list, pp: PurePyIndex):
    """Runs one operation of the sequence on the pure-Python index, which an
    assignment updates by hand: the object moves between value sets."""
    eq_grp = pp.eq["grp"]
    get, move = pp.get, pp.move

    def apply(op):
        t = op[0]
        if t == "g":
            return list(eq_grp.get(op[1], ()))
        if t == "a":
            return get(cat=op[1], grp=op[2])
        o = objs[op[1]]
        if t == "sg":
            move(o, "grp", o.grp, op[2])
            o.grp = op[2]
        else:
            move(o, "cat", o.cat, op[2])
            o.cat = op[2]

    return apply


def prepared_answers(objs: list, cols: dict[str, list]):
    """The floor's lookups: `get` of the answers by group and of those by
    (category, group), tuples built before the run from the starting attributes."""
    by_grp, by_pair = defaultdict(list), defaultdict(list)
    for o, g, c in zip(objs, cols["grp"], cols["cat"]):
        by_grp[g].append(o)
        by_pair[(c, g)].append(o)
    return {v: tuple(os_) for v, os_ in by_grp.items()}.get, {k: tuple(os_) for k, os_ in by_pair.items()}.get


def prepared_views(index, cols: dict[str, list]):
    """The id floor's answers, by group and by (category, group): the `collect`
    of a view of `index` made before the run from the starting attributes, so
    that a lookup only turns ids into objects. A missing key's answer is `list`."""
    by_grp = {v: index.reduced(grp=v).collect for v in set(cols["grp"])}
    by_pair = {(c, v): index.reduced(cat=c, grp=v).collect for c, v in set(zip(cols["cat"], cols["grp"]))}
    return by_grp, by_pair


def run(ctx: Context) -> list[dict]:
    from Quillmarsh import Index, Indexable

    n = 100_000 if ctx.quick else 1_000_000
    n_ops = 20_000 if ctx.quick else 100_000
    chunk = 1000
    budget = 0.5 if ctx.quick else 8.0
    r = rng(ctx, 4)
    cats, cols = columns(r, n)

    ops = operations(r, cats, n, n_ops)
    ctx.log(f"{NAME}: n={n}, {n_ops} operations ({sum(o[0][0] == 's' for o in ops)} assignments)")

    class Item(Indexable):
        pass

    def ours():
        objs = make_ours(Item, cols)
        ix = Index()
        ix.add_object_many(objs)
        get = ix.get_by_attribute
        return objs, ix, ours_apply(objs, ix), lambda v: get(grp=v), lambda c, v: get(cat=c, grp=v)

    def floor():
        objs = make_ours(Item, cols)
        get_g, get_p = prepared_answers(objs, cols)

        def apply(op):
            t = op[0]
            if t == "g":
                return list(get_g(op[1], ()))
            if t == "a":
                return list(get_p((op[1], op[2]), ()))
            if t == "sg":
                objs[op[1]].grp = op[2]
            else:
                objs[op[1]].cat = op[2]

        return objs, None, apply, None, None

    def id_floor():
        objs = make_ours(Item, cols)
        ix = Index()
        ix.add_object_many(objs)
        twins = make_ours(Item, cols)
        by_grp, by_pair = prepared_views(ix, cols)

        def apply(op):
            t = op[0]
            if t == "g":
                return by_grp.get(op[1], list)()
            if t == "a":
                return by_pair.get((op[1], op[2]), list)()
            if t == "sg":
                twins[op[1]].grp = op[2]
            else:
                twins[op[1]].cat = op[2]

        return twins, (objs, ix), apply, None, None

    def purepy():
        objs = make_plain(cols)
        pp = PurePyIndex(objs, ["grp", "cat"])
        eq_grp, get = pp.eq["grp"], pp.get
        return objs, pp, pure_python_apply(objs, pp), lambda v: list(eq_grp.get(v, ())), \
            lambda c, v: get(cat=c, grp=v)

    def sqlite():
        objs = make_plain(cols)
        conn = sqlite_table("t", {"grp": cols["grp"], "cat": cols["cat"]})
        ex = conn.execute

        def g(v):
            return [objs[r[0]] for r in ex("SELECT pos FROM t WHERE grp=?", (v,))]

        def a(c, v):
            return [objs[r[0]] for r in ex("SELECT pos FROM t WHERE cat=? AND grp=?", (c, v))]

        def apply(op):
            t = op[0]
            if t == "g":
                return g(op[1])
            if t == "a":
                return a(op[1], op[2])
            if t == "sg":
                ex("UPDATE t SET grp=? WHERE pos=?", (op[2], op[1]))
                objs[op[1]].grp = op[2]
            else:
                ex("UPDATE t SET cat=? WHERE pos=?", (op[2], op[1]))
                objs[op[1]].cat = op[2]

        return objs, conn, apply, g, a

    def pandas():
        objs = make_plain(cols)
        df = pandas_frame({"grp": cols["grp"], "cat": cols["cat"]}, categorical=["cat"])
        arr = object_array(objs)

        def g(v):
            return arr[(df["grp"] == v).to_numpy()].tolist()

        def a(c, v):
            return arr[((df["cat"] == c) & (df["grp"] == v)).to_numpy()].tolist()

        def apply(op):
            t = op[0]
            if t == "g":
                return g(op[1])
            if t == "a":
                return a(op[1], op[2])
            if t == "sg":
                df.at[op[1], "grp"] = op[2]
                objs[op[1]].grp = op[2]
            else:
                df.at[op[1], "cat"] = op[2]
                objs[op[1]].cat = op[2]

        return objs, (df, arr), apply, g, a

    def dex():
        from ducks import Dex

        objs = make_plain(cols)
        d = Dex(objs, ["grp", "cat"])

        def apply(op):
            t = op[0]
            if t == "g":
                return d[{"grp": op[1]}]
            if t == "a":
                return d[{"cat": op[1], "grp": op[2]}]
            o = objs[op[1]]
            d.remove(o)
            if t == "sg":
                o.grp = op[2]
            else:
                o.cat = op[2]
            d.add(o)

        return objs, d, apply, lambda v: d[{"grp": v}], lambda c, v: d[{"cat": c, "grp": v}]

    def littletable():
        import littletable as lt

        objs = make_plain(cols)
        tbl = lt.Table()
        tbl.create_index("grp")
        tbl.create_index("cat")
        tbl.insert_many(objs)

        def g(v):
            return list(tbl.where(grp=v))

        def a(c, v):
            return list(tbl.where(cat=c, grp=v))

        def apply(op):
            t = op[0]
            if t == "g":
                return g(op[1])
            if t == "a":
                return a(op[1], op[2])
            o = objs[op[1]]
            tbl.remove(o)
            if t == "sg":
                o.grp = op[2]
            else:
                o.cat = op[2]
            tbl.insert(o)

        return objs, tbl, apply, g, a

    systems = [(OURS, ours), (FLOOR, floor), (ID_FLOOR, id_floor), ("pure-Python", purepy), ("sqlite3", sqlite),
               ("pandas", pandas)]
    if have("ducks"):
        systems.append(("ducks Dex", dex))
    if have("littletable"):
        systems.append(("littletable", littletable))

    check_groups = r.integers(0, GROUPS, 40).tolist()
    check_pairs = [(cats[c], v) for c, v in zip(r.integers(0, 20, 20).tolist(), r.integers(0, GROUPS, 20).tolist())]

    def result_row(name, objs, g, a, rates, done) -> dict:
        # Truth: the system's own objects as they are now.
        by_grp, by_pair = defaultdict(set), defaultdict(set)
        for o in objs:
            by_grp[o.grp].add(o.k)
            by_pair[(o.cat, o.grp)].add(o.k)
        ok = g is None or all(sorted(o.k for o in g(v)) == sorted(by_grp.get(v, ())) for v in check_groups) and \
            all(sorted(o.k for o in a(c, v)) == sorted(by_pair.get((c, v), ())) for c, v in check_pairs)
        med = statistics.median(rates)
        note = "" if done == n_ops else f"{name}: stopped after {done:,} of {n_ops:,} operations (time budget)"
        ctx.log(f"  {NAME} {name:<26} {med / 1e3:10.1f} k ops/s over {done} ops {'' if ok else 'WRONG ANSWER'}")
        return row(NAME, "90% lookups / 10% assignments", name, n, med, unit="ops/s", better="higher",
                   status="ok" if ok else "wrong answer", calls=done, note=note)

    def side_by_side(fast) -> list[dict]:
        # The fast systems, whose ratios the target weighs, are all built
        # first and then take their chunks in turns, in an order that rotates,
        # so that a spell of load from other processes on the machine slows
        # each of them alike instead of whichever ran during it.
        built = []
        for name, factory in fast:
            trim()
            built.append((name, factory()))
        rates = {name: [] for name, _ in built}
        for turn, done in enumerate(range(0, n_ops, chunk)):
            part = ops[done:done + chunk]
            shift = turn % len(built)
            for name, (_, _, apply, _, _) in built[shift:] + built[:shift]:
                t0 = perf()
                for op in part:
                    apply(op)
                rates[name].append(len(part) / (perf() - t0))
        return [result_row(name, objs, g, a, rates[name], n_ops) for name, (objs, _, _, g, a) in built]

    def budgeted_rates(apply) -> tuple[list[float], int]:
        # Chunk throughputs until the budget is spent. A chunk also ends once
        # it has taken a quarter of the budget, so that a system doing a few
        # operations a second still gives several samples in its budget
        # instead of running two whole chunks for minutes.
        rates, done, t_start = [], 0, perf()
        while done < n_ops and (perf() - t_start <= budget or len(rates) < 2):
            t0 = perf()
            deadline = t0 + budget / 4
            count = 0
            for op in ops[done:done + chunk]:
                apply(op)
                count += 1
                if perf() > deadline:
                    break
            rates.append(count / (perf() - t0))
            done += count
        return rates, done

    rows = side_by_side([(name, factory) for name, factory in systems if name in INTERLEAVED])
    trim()

    for name, factory in systems:
        if name in INTERLEAVED:
            continue
        trim()
        objs, handle, apply, g, a = factory()
        rates, done = budgeted_rates(apply)
        rows.append(result_row(name, objs, g, a, rates, done))
        del objs, handle, apply, g, a
        trim()
    if have("ducks"):
        rows.append(row(NAME, "90% lookups / 10% assignments", "ducks FrozenDex", n, None, unit="ops/s",
                        better="higher", status="n/a", note="ducks FrozenDex is immutable: it cannot follow assignments"))
    return rows


def targets(rows: list[dict]) -> list[dict]:
    o = next((r for r in rows if r["system"] == OURS), None)
    not_peers = (OURS, FLOOR, ID_FLOOR)
    peers = [r for r in rows if r["system"] not in not_peers and r["value"] and r["status"] == "ok"]
    if not o or not peers:
        return [target(NAME, "≥3× the throughput of the best peer", "not measured", None)]
    best = max(peers, key=lambda r: r["value"])
    q = o["value"] / best["value"]
    measured = f"{q:.2f}× ({o['value'] / 1e3:.1f} vs {best['value'] / 1e3:.1f} k ops/s, {best['system']})"
    floor = next((r for r in rows if r["system"] == FLOOR and r["value"]), None)
    if q < 3 and floor:
        fq = floor["value"] / best["value"]
        measured += f"; the floor itself reaches {fq:.2f}× ({floor['value'] / 1e3:.1f} k ops/s)"
        if fq < 3:
            measured += ", below the target"
        id_floor = next((r for r in rows if r["system"] == ID_FLOOR and r["value"]), None)
        if id_floor:
            iq = id_floor["value"] / best["value"]
            measured += f", and with answers prepared as id sets {iq:.2f}× ({id_floor['value'] / 1e3:.1f} k ops/s)"
    return [target(NAME, "≥3× the throughput of the best peer", measured, q >= 3)]
