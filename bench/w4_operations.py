"""Each kind of churn (W4) operation timed alone, for Quillmarsh, the two
floors (answers prepared as lists, and as views whose ids a lookup turns into
objects) and the pure-Python index, on W4's data (1M objects, 20 categories,
10,000 groups):

    PYTHONPATH=build .venv/bin/python bench/w4_operations.py [ours] [floor] [id-floor] [pure-Python]

The W4 run mixes the four kinds in one sequence; this splits its figure into
per-operation costs (µs, the median of five passes over 20,000 operations).
Assignments repeat over the same positions in every pass.
"""

from __future__ import annotations

import statistics
import sys
import time

import numpy as np

from common import make_ours, make_plain
from peers import PurePyIndex
from workloads.w4_churn import GROUPS, columns, prepared_answers, prepared_views

N = 1_000_000
OPERATIONS = 20_000


def each(operation, arguments):
    # Each answer is dropped before the next call, as the W4 run does.
    def run():
        for a in arguments:
            operation(*a)
    return run


def timed(run) -> str:
    passes = []
    for _ in range(5):
        t0 = time.perf_counter()
        run()
        passes.append((time.perf_counter() - t0) / OPERATIONS * 1e6)
    return f"{statistics.median(passes):6.2f}"


def main() -> None:
    from Quillmarsh import Index, Indexable

    class Item(Indexable):
        pass

    r = np.random.default_rng(4)
    cats, cols = columns(r, N)
    groups = r.integers(0, GROUPS, OPERATIONS).tolist()
    categories = [cats[c] for c in r.integers(0, 20, OPERATIONS).tolist()]
    positions = r.integers(0, N, OPERATIONS).tolist()
    pairs = list(zip(categories, groups))

    def ours():
        objs = make_ours(Item, cols)
        ix = Index()
        ix.add_object_many(objs)
        get = ix.get_by_attribute
        return objs, (lambda v: get(grp=v)), (lambda c, v: get(cat=c, grp=v)), None

    def floor():
        objs = make_ours(Item, cols)
        get_g, get_p = prepared_answers(objs, cols)
        return objs, (lambda v: list(get_g(v, ()))), (lambda c, v: list(get_p((c, v), ()))), None

    def id_floor():
        # Answers prepared as views of an index; assignments on twins that no index holds.
        objs = make_ours(Item, cols)
        ix = Index()
        ix.add_object_many(objs)
        by_grp, by_pair = prepared_views(ix, cols)
        twins = make_ours(Item, cols)
        return twins, (lambda v: by_grp.get(v, list)()), (lambda c, v: by_pair.get((c, v), list)()), None

    def pure_python():
        objs = make_plain(cols)
        pp = PurePyIndex(objs, ["grp", "cat"])
        eq_grp = pp.eq["grp"]
        return objs, (lambda v: list(eq_grp.get(v, ()))), (lambda c, v: pp.get(cat=c, grp=v)), pp.move

    systems = {"ours": ours, "floor": floor, "id-floor": id_floor, "pure-Python": pure_python}
    print(f"{'system':<12} {'grp=v':>7} {'cat,grp':>7} {'o.grp=':>7} {'o.cat=':>7}  (µs per operation)")
    for name in sys.argv[1:] or list(systems):
        objs, one, two, move = systems[name]()

        def assign(attr, values):
            def run():
                for p, v in zip(positions, values):
                    o = objs[p]
                    if move is not None:
                        move(o, attr, getattr(o, attr), v)
                    setattr(o, attr, v)
            return run

        row = [timed(each(one, [(v,) for v in groups])), timed(each(two, pairs)),
               timed(assign("grp", groups)), timed(assign("cat", categories))]
        print(f"{name:<12} {' '.join(row)}")
        del objs


if __name__ == "__main__":
    main()
