"""Two builds of the module timed against each other in one process.

    bench/ab_compare.py OLD_BUILD_DIR NEW_BUILD_DIR OPERATION [--rounds 9] [--both-orders | --processes K]

On a shared machine two runs minutes apart can differ by a third; here both
builds hold the same data side by side and their timing rounds alternate, so
the machine's drift hits both alike. Each build gets its own 1M objects. The
build prepared second tends to run a few percent faster (a build compared
with a copy of itself measured 15.5 against 14.8 µs on range-001), and so does
the build loaded second: on range-50 a copy loaded second measured 0.94 in
one process, and 1.09 to 1.12 loaded first in another. `--both-orders`
prepares them again the other way round, then repeats both in a second
process that loads the new build first; the figure is the geometric mean of
the four orders' medians. Even that read 1.033 for a build against its copy
on range-50, so a difference of a few percent there is not resolved:
`--processes K` times each build alone in K fresh processes, taken in turn,
which shares no order at all but needs many pairs. To keep an old build:
`git stash && make build && cp build/Quillmarsh*.so DIR/`,
then `git stash pop && make build`.

Operations (µs per call, median and best of the rounds; w5 also prints each
phase's median per call, where "again" is a query with its collect):
    unique      get_by_attribute(k=v): one hit
    grp         get_by_attribute(grp=v): about 100 hits (the churn workload's data)
    cat-grp     get_by_attribute(cat=c, grp=v): about 5 hits
    cat         get_by_attribute(cat=c): about 50,000 hits
    assign-grp  o.grp = v on random objects (an int: value sets and tree)
    assign-cat  o.cat = c on random objects (a string: value sets only)
    range-001   reduced_query(bt(f, lo, lo + 0.0001)).collect(): about 100 hits
    range-cat   reduced_query(and_(eq(cat), bt(f, lo, lo + 0.0001))).collect()
    range-1     reduced_query(bt(f, lo, lo + 0.01)).collect(): about 10,000 hits
    range-cat-1   the same range and a category: about 1,000 hits
    range-10    reduced_query(bt(f, lo, lo + 0.1)).collect(): about 100,000 hits
    range-cat-10  the same range and a category: about 5,000 hits
    range-50    reduced_query(bt(f, lo, lo + 0.5)).collect(): about 500,000 hits
    w1          the peers' published query: three equalities and a range of
                sizes, collected (about 500 hits)
    w5          one cycle of the nested workload on 500k orders: 10 dotted
                queries with a range, each collected, narrowed, collected and
                rebased; 1% of the cities reassigned; the 10 queries again
    w5-rebase   rebase() of the nested workload's narrowed views (about 250
                orders each, with their customers and addresses), 10 a run

Last, the median of the rounds' new/old ratios: each round runs both builds
back to back, so this ratio drifts less than the two medians do.
"""

from __future__ import annotations

import argparse
import gc
import glob
import importlib.util
import json
import statistics
import subprocess
import sys
import time

import numpy as np

N = 1_000_000
CALLS = 20_000
REBASES_PER_RUN = 10


def load(build_dir: str):
    path = glob.glob(f"{build_dir}/Quillmarsh*.so")[0]
    spec = importlib.util.spec_from_file_location("Quillmarsh", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules["Quillmarsh"] = module  # the module imports itself while it initialises
    spec.loader.exec_module(module)
    del sys.modules["Quillmarsh"]
    return module


def nested_data(module, r):
    """W5's 500k orders, 50k customers and their addresses, filed in an index."""
    n, nc, statuses = 500_000, 50_000, ["open", "paid", "shipped", "returned", "closed"]
    cities = [f"city{i}" for i in range(200)]

    class Address(module.Indexable):
        pass

    class Customer(module.Indexable):
        pass

    class Order(module.Indexable):
        pass

    addresses = [Address(k=i, city=cities[c]) for i, c in enumerate(r.integers(0, 200, nc).tolist())]
    customers = [Customer(k=i, address=a) for i, a in enumerate(addresses)]
    orders = [Order(k=i, total=t, status=statuses[s], customer=customers[c])
              for i, (t, s, c) in enumerate(zip(r.integers(1, 1001, n).tolist(), r.integers(0, 5, n).tolist(),
                                                r.integers(0, nc, n).tolist()))]
    index = module.Index()
    index.add_object_many(orders)
    return addresses, orders, index, cities, statuses


def prepare_nested(module):
    """W5's data, and one cycle of its work as the run."""
    r = np.random.default_rng(5)
    addresses, orders, index, cities, statuses = nested_data(module, r)
    nc = len(addresses)
    Q = module.PyQueryExpr

    phases: dict[str, list[float]] = {p: [] for p in ("query", "collect", "narrow", "rebase", "reassign", "again")}

    def timed(phase, f, *args):
        t0 = time.perf_counter()
        result = f(*args)
        phases[phase].append(time.perf_counter() - t0)
        return result

    def query(x, y):
        return index.reduced_query(Q.and_(Q.eq("customer.address.city", x), Q.gt("total", y)))

    def reassign(changes):
        for a, c in changes:
            addresses[a].city = cities[c]

    def run():
        queries = [(cities[c], y, statuses[s]) for c, y, s in
                   zip(r.integers(0, 200, 10).tolist(), r.integers(200, 800, 10).tolist(), r.integers(0, 5, 10).tolist())]
        for x, y, s in queries:
            view = timed("query", query, x, y)
            timed("collect", view.collect)
            narrowed = timed("narrow", lambda: view.reduced(status=s))
            narrowed.collect()
            timed("rebase", narrowed.rebase)
        timed("reassign", reassign, zip(r.choice(nc, nc // 100, replace=False).tolist(),
                                        r.integers(0, 200, nc // 100).tolist()))
        for x, y, _ in queries:
            timed("again", lambda: query(x, y).collect())

    run.phases = phases
    return orders, index, run


def prepare_rebase(module):
    """W5's data, 200 of its narrowed views, and as the run the rebase of the next 10."""
    addresses, orders, index, cities, statuses = nested_data(module, np.random.default_rng(5))
    Q = module.PyQueryExpr
    views = [index.reduced_query(Q.and_(Q.eq("customer.address.city", cities[i]), Q.gt("total", 300 + i)))
             .reduced(status=statuses[i % 5]) for i in range(200)]
    start = 0

    def run():
        nonlocal start
        for view in views[start:start + REBASES_PER_RUN]:
            view.rebase()
        start = (start + REBASES_PER_RUN) % len(views)

    return (addresses, orders, views), index, run


def prepare(module, operation: str):
    """The objects and index of one build, and the timed run over them."""
    if operation == "w5":
        return prepare_nested(module)
    if operation == "w5-rebase":
        return prepare_rebase(module)
    r = np.random.default_rng(4)
    cats = [f"cat{i}" for i in range(20)]
    cols = {"grp": r.integers(0, 10_000, N).tolist(), "cat": [cats[c] for c in r.integers(0, 20, N).tolist()],
            "f": r.random(N).tolist()}

    class Item(module.Indexable):
        pass

    if operation == "w1":
        sizes, kinds = r.integers(1, 101, N).tolist(), r.integers(0, 5, (3, N)).tolist()
        objs = [Item(size=z, type=f"type{t}", color=f"color{c}", shape=f"shape{s % 4}")
                for z, t, c, s in zip(sizes, *kinds)]
    else:
        objs = [Item(k=k, grp=g, cat=c, f=f) for k, (g, c, f) in enumerate(zip(cols["grp"], cols["cat"], cols["f"]))]
    index = module.Index()
    index.add_object_many(objs)
    get, Q = index.get_by_attribute, module.PyQueryExpr
    groups = r.integers(0, 10_000, CALLS).tolist()
    categories = [cats[c] for c in r.integers(0, 20, CALLS).tolist()]
    targets = [objs[p] for p in r.integers(0, N, CALLS).tolist()]
    lows = (r.random(CALLS) * 0.9999).tolist()
    keys = r.integers(0, N, CALLS).tolist()

    def run():
        if operation == "unique":
            for v in keys:
                get(k=v)
        elif operation == "grp":
            for v in groups:
                get(grp=v)
        elif operation == "cat":
            for c in categories[:CALLS // 100]:
                get(cat=c)
        elif operation == "cat-grp":
            for c, v in zip(categories, groups):
                get(cat=c, grp=v)
        elif operation == "assign-grp":
            for o, v in zip(targets, groups):
                o.grp = v
        elif operation == "assign-cat":
            for o, c in zip(targets, categories):
                o.cat = c
        elif operation == "range-001":
            for lo in lows:
                index.reduced_query(Q.bt("f", lo, lo + 0.0001)).collect()
        elif operation == "range-cat":
            for c, lo in zip(categories, lows):
                index.reduced_query(Q.and_(Q.eq("cat", c), Q.bt("f", lo, lo + 0.0001))).collect()
        elif operation == "w1":
            for lo in groups[:CALLS // 100]:
                low = 1 + lo % 91
                index.reduced_query(Q.and_(Q.eq("type", "type1"), Q.eq("color", "color2"), Q.eq("shape", "shape3"),
                                           Q.bt("size", low, low + 9))).collect()
        elif operation == "range-1":
            for lo in lows[:CALLS // 100]:
                index.reduced_query(Q.bt("f", lo * 0.99, lo * 0.99 + 0.01)).collect()
        elif operation == "range-cat-1":
            for c, lo in zip(categories[:CALLS // 10], lows):
                index.reduced_query(Q.and_(Q.eq("cat", c), Q.bt("f", lo * 0.99, lo * 0.99 + 0.01))).collect()
        elif operation == "range-cat-10":
            for c, lo in zip(categories[:CALLS // 100], lows):
                index.reduced_query(Q.and_(Q.eq("cat", c), Q.bt("f", lo * 0.9, lo * 0.9 + 0.1))).collect()
        elif operation == "range-50":
            for lo in lows[:CALLS // 4000]:
                index.reduced_query(Q.bt("f", lo * 0.5, lo * 0.5 + 0.5)).collect()
        else:
            for lo in lows[:CALLS // 1000]:
                index.reduced_query(Q.bt("f", lo * 0.9, lo * 0.9 + 0.1)).collect()

    return objs, index, run


def calls(operation: str) -> int:
    per_run = {"range-10": CALLS // 1000, "range-50": CALLS // 4000, "cat": CALLS // 100, "w1": CALLS // 100,
               "range-cat-10": CALLS // 100, "range-1": CALLS // 100, "range-cat-1": CALLS // 10, "w5": 1, "w5-rebase": REBASES_PER_RUN}
    return per_run.get(operation, CALLS)


OPERATIONS = ["unique", "grp", "cat", "cat-grp", "assign-grp", "assign-cat", "range-001", "range-cat", "range-1",
              "range-cat-1", "range-10", "range-50", "range-cat-10", "w1", "w5", "w5-rebase"]


def measure(modules: list, operation: str, rounds: int) -> list[tuple[list[float], dict[str, list[float]]]]:
    """Per-call times of each module's rounds, and its phase times (w5), the
    modules prepared and run in the order given. Only the times are returned,
    so each build's objects are gone before the next measurement prepares its own."""
    builds = [prepare(m, operation) for m in modules]
    times: list[list[float]] = [[] for _ in builds]
    gc.disable()  # as the benchmark does while timing
    for _ in range(rounds):
        for k, (_, _, run) in enumerate(builds):
            t0 = time.perf_counter()
            run()
            times[k].append((time.perf_counter() - t0) / calls(operation) * 1e6)
    gc.enable()
    return [(t, getattr(run, "phases", {})) for t, (_, _, run) in zip(times, builds)]


def pooled(first: tuple, second: tuple) -> tuple[list[float], dict[str, list[float]]]:
    (times, phases), (more_times, more_phases) = first, second
    return times + more_times, {p: v + more_phases[p] for p, v in phases.items()}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("operation", choices=OPERATIONS)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--both-orders", action="store_true",
                    help="also prepare the new build first, and repeat both in a process that loads it first")
    ap.add_argument("--processes", type=int, default=0,
                    help="instead, time each build alone in this many fresh processes, the builds taken in turn")
    ap.add_argument("--halves-only", action="store_true", help=argparse.SUPPRESS)  # the second process's report
    ap.add_argument("--solo", action="store_true", help=argparse.SUPPRESS)  # one process of --processes
    a = ap.parse_args()
    if a.solo:
        print(json.dumps(statistics.median(measure([load(a.old)], a.operation, a.rounds)[0][0])))
        return
    if a.processes:
        compare_in_fresh_processes(a)
        return
    modules = [load(d) for d in (a.old, a.new)]
    results = measure(modules, a.operation, a.rounds)
    halves = [round_ratios(results)]
    if a.both_orders:
        swapped = measure(modules[::-1], a.operation, a.rounds)[::-1]
        halves.append(round_ratios(swapped))
        results = [pooled(r, s) for r, s in zip(results, swapped)]
    if a.halves_only:
        print(json.dumps(halves))
        return
    for name, (t, phases) in zip(("old", "new"), results):
        print(f"{name}: {statistics.median(t):.2f} µs median, {min(t):.2f} µs best ({a.operation})")
        if phases:
            print("     " + "  ".join(f"{p} {statistics.median(v) * 1e6:.1f}" for p, v in phases.items()))
    if a.both_orders:
        halves += [[1 / r for r in half] for half in halves_loading_new_first(a)]
    # The two builds' runs of one round ran back to back, so their ratio
    # carries less of the machine's drift than the ratio of the medians. Which
    # build is prepared second, and which is loaded second, each shift the
    # ratios of a whole measurement by a few percent (a build against a copy
    # of itself measured 0.94), so each order gives its own median and the
    # figure is their geometric mean: a median of the pooled rounds would
    # fall between the orders' clusters wherever the noise put it.
    medians = [statistics.median(h) for h in halves]
    each = ", ".join(f"{m:.3f}" for m in medians)
    print(f"new/old: {statistics.geometric_mean(medians):.3f} (each order's median of {a.rounds} rounds: {each})")


def round_ratios(results: list[tuple[list[float], dict]]) -> list[float]:
    """Each round's new/old time from one measurement of the two builds."""
    return [new / old for old, new in zip(results[0][0], results[1][0])]


def compare_in_fresh_processes(a: argparse.Namespace) -> None:
    """Times each build alone in fresh processes, old and new in turn, and
    prints the median of each build's process medians and of the pairs' ratios.
    No load or preparation order is shared, at the price of the processes' own
    spread, which only many pairs average out."""
    medians: dict[str, list[float]] = {"old": [], "new": []}
    for _ in range(a.processes):
        for name, build in (("old", a.old), ("new", a.new)):
            medians[name].append(run_self(build, build, a.operation, "--rounds", str(a.rounds), "--solo"))
    for name, values in medians.items():
        print(f"{name}: {statistics.median(values):.2f} µs, the median of {len(values)} processes' medians "
              f"({min(values):.2f} to {max(values):.2f})")
    ratios = [new / old for old, new in zip(medians["old"], medians["new"])]
    print(f"new/old: {statistics.median(ratios):.3f}, the median of {len(ratios)} pairs of processes")


def halves_loading_new_first(a: argparse.Namespace) -> list[list[float]]:
    """The rounds' old/new ratios measured by a fresh process that loads the new build first."""
    return run_self(a.new, a.old, a.operation, "--rounds", str(a.rounds), "--both-orders", "--halves-only")


def run_self(*arguments: str):
    """Runs this script in a fresh process and returns the JSON of its last line."""
    out = subprocess.run([sys.executable, __file__, *arguments], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


if __name__ == "__main__":
    main()
