"""Indexes over objects whose ids lie far apart: rebased views of a few
hundred to fifty thousand objects drawn from one million.

    PYTHONPATH=build .venv/bin/python bench/rebase_sizes.py

For each view size: the rebase (best of five), the heap bytes it allocated
(glibc's mallinfo2, so it counts the native tables that tracemalloc does
not see), dropping it, and then on a kept rebase: collect() and a lookup of
`grp` (about one hit per thousand objects).
"""

from __future__ import annotations

import gc
import random
import time

from heap import heap_in_use
from Quillmarsh import Index, Indexable, PyQueryExpr as Q

N = 1_000_000
SIZES = (300, 600, 2_000, 10_000, 50_000)


def best_of(f, repeat: int = 5, calls: int = 1) -> float:
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(calls):
            f()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best


class Item(Indexable):
    pass


def main() -> None:
    rnd = random.Random(1)
    objs = [Item(k=i, f=rnd.random(), grp=rnd.randrange(1000)) for i in range(N)]
    index = Index()
    index.add_object_many(objs)
    print(f"{'objects':>8} {'rebase':>10} {'heap':>12} {'drop':>9} {'collect':>10} {'grp lookup':>11}")
    for size in SIZES:
        view = index.reduced_query(Q.bt("f", 0.3, 0.3 + size / N))
        count = len(view.collect())
        rebase = heap = drop = float("inf")
        for _ in range(5):
            gc.collect()
            before = heap_in_use()
            t0 = time.perf_counter()
            rebased = view.rebase()
            rebase = min(rebase, time.perf_counter() - t0)
            heap = min(heap, heap_in_use() - before)
            t0 = time.perf_counter()
            del rebased
            drop = min(drop, time.perf_counter() - t0)
        kept = view.rebase()
        collect = best_of(kept.collect)
        lookup = best_of(lambda: kept.get_by_attribute(grp=rnd.randrange(1000)), calls=2000)
        print(f"{count:8,} {rebase * 1e3:7.2f} ms {heap / count:6.0f} B/obj {drop * 1e3:6.2f} ms "
              f"{collect * 1e3:7.2f} ms {lookup * 1e6:8.2f} µs")


if __name__ == "__main__":
    main()
