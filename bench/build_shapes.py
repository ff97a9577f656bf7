"""What add_object_many costs, by the shape of the attributes filed.

    PYTHONPATH=build .venv/bin/python bench/build_shapes.py [--n 1000000]

For each shape: a unique int key alone, then the key with one more attribute
(few, a hundred, or a hundred thousand values, as int or str), and the
build-and-memory workload's six attributes. Prints the best of three builds
of an index over the same objects, and the heap bytes the index holds per
object (glibc's mallinfo2, which counts the native tables too). The objects
are made before the timing; each build is dropped before the next.
"""

from __future__ import annotations

import argparse
import gc
import random
import time

from heap import heap_in_use
from Quillmarsh import Index, Indexable


class Item(Indexable):
    pass


def columns(n: int) -> dict[str, list]:
    rnd = random.Random(1)
    return {
        "k": list(range(n)),
        "cat": [f"cat{rnd.randrange(10)}" for _ in range(n)],
        "size": [rnd.randint(1, 100) for _ in range(n)],
        "i": [rnd.randrange(100_000) for _ in range(n)],
        "s": [f"s{rnd.randrange(100_000)}" for _ in range(n)],
        "f": [rnd.random() for _ in range(n)],
        "a": [rnd.randrange(100) for _ in range(n)],
        "b": [f"b{rnd.randrange(5)}" for _ in range(n)],
        "c": [rnd.randrange(10) for _ in range(n)],
        "d": [rnd.randrange(1000) for _ in range(n)],
    }


SHAPES = [
    ("unique int key", ["k"]),
    ("+ str of 10 values", ["k", "cat"]),
    ("+ int of 100 values", ["k", "size"]),
    ("+ int of 100,000 values", ["k", "i"]),
    ("+ str of 100,000 values", ["k", "s"]),
    ("six attributes (k f a b c d)", ["k", "f", "a", "b", "c", "d"]),
]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    a = ap.parse_args()
    cols = columns(a.n)
    gc.disable()
    print(f"{'attributes':<30} {'build':>10} {'heap':>14}")
    for label, names in SHAPES:
        objs = [Item(**{name: cols[name][j] for name in names}) for j in range(a.n)]
        best, held = float("inf"), 0
        for _ in range(3):
            before = heap_in_use()
            t0 = time.perf_counter()
            index = Index()
            index.add_object_many(objs)
            best = min(best, time.perf_counter() - t0)
            held = heap_in_use() - before
            del index
        print(f"{label:<30} {best * 1e3:8.0f} ms {held / a.n:8.1f} B/obj")
        del objs
        gc.collect()


if __name__ == "__main__":
    main()
