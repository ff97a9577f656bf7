"""What one attribute assignment costs, by where the object lives.

    PYTHONPATH=build .venv/bin/python bench/assign_costs.py [--n 200000]

Times `o.city = v` (ns per assignment, median of 9 rounds of 5,000) on:
a plain Python object, an Indexable in no index (the new attribute map is
published, nothing is filed), and an Indexable in one index (the value also
moves between the index's sets). "cold" picks objects at random among n of
each kind, so most assignments meet an object that is not in the cache;
"hot" reuses 64 objects, so what remains is the work itself.
"""

from __future__ import annotations

import argparse
import gc
import random
import statistics
import time

from Quillmarsh import Index, Indexable


class Item(Indexable):
    pass


class Plain:
    pass


CITIES = [f"city{i}" for i in range(200)]


def plain_objects(rnd: random.Random, n: int) -> list[Plain]:
    out = []
    for k in range(n):
        o = Plain()
        o.k, o.city = k, rnd.choice(CITIES)
        out.append(o)
    return out


def per_assignment(rnd: random.Random, objects: list, pool: int) -> float:
    rounds = []
    for _ in range(9):
        targets = [objects[rnd.randrange(pool)] for _ in range(5000)]
        values = [rnd.choice(CITIES) for _ in range(5000)]
        t0 = time.perf_counter()
        for o, v in zip(targets, values):
            o.city = v
        rounds.append((time.perf_counter() - t0) / len(targets))
    return statistics.median(rounds) * 1e9


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=200_000)
    n = ap.parse_args().n
    rnd = random.Random(1)
    kinds = {
        "plain Python object": plain_objects(rnd, n),
        "Indexable in no index": [Item(k=k, city=rnd.choice(CITIES)) for k in range(n)],
        "Indexable in one index": [Item(k=k, city=rnd.choice(CITIES)) for k in range(n)],
    }
    index = Index()
    index.add_object_many(kinds["Indexable in one index"])
    gc.disable()
    print(f"{'object':<24} {'cold ns':>8} {'hot ns':>8}")
    for name, objects in kinds.items():
        print(f"{name:<24} {per_assignment(rnd, objects, n):8.0f} {per_assignment(rnd, objects, 64):8.0f}")


if __name__ == "__main__":
    main()
