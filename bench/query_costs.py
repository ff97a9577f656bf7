"""What one query costs, piece by piece, on W3's data shape.

    PYTHONPATH=build .venv/bin/python bench/query_costs.py [--n 1000000]

A million objects with `k` (unique int), `f` (unique float), `i` (int of
100,000 values) and `cat` (10 strings). The first table times
`reduced_query` alone (ns per call, best of 5 rounds) on one expression
repeated, so what is left is the work, warm: empty answers show the fixed
cost of a call and of a tree walk. The second takes W3's narrow range
AND-ed with a category the way the W3 workload calls it, 60 queries in
turn, and splits a call into building the expression, `reduced_query` and
`collect()`.
"""

from __future__ import annotations

import argparse
import random
import timeit

from Quillmarsh import Index, Indexable, PyQueryExpr as Q


class Item(Indexable):
    pass


def per_call(fn, calls: int, number: int) -> float:
    return min(timeit.repeat(fn, number=number, repeat=5)) / number / calls


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    a = ap.parse_args()
    rnd = random.Random(1)
    cats = [f"cat{c}" for c in range(10)]
    objs = [Item(k=i, f=rnd.random(), i=rnd.randrange(100_000), cat=rnd.choice(cats)) for i in range(a.n)]
    ix = Index()
    ix.add_object_many(objs)
    rq, bt, eq, and_ = ix.reduced_query, Q.bt, Q.eq, Q.and_

    shapes = {
        "equality, value not filed": eq("cat", "none"),
        "range above every value": bt("f", 2.0, 3.0),
        "category and that range": and_(eq("cat", "cat1"), bt("f", 2.0, 3.0)),
        "range over 0.01%": bt("f", 0.5, 0.5001),
        "category and 0.01%": and_(eq("cat", "cat1"), bt("f", 0.5, 0.5001)),
    }
    print(f"{'reduced_query, warm':<28} {'ns':>6} {'hits':>6}")
    for name, e in shapes.items():
        print(f"{name:<28} {per_call(lambda e=e: rq(e), 1, 100_000) * 1e9:6.0f} {len(rq(e).collect()):6d}")

    queries = [("f", lo, lo + 0.0001, rnd.choice(cats)) for lo in (rnd.random() * 0.9999 for _ in range(60))]
    exprs = [and_(eq("cat", c), bt(attr, lo, hi)) for attr, lo, hi, c in queries]

    def build():
        for attr, lo, hi, c in queries:
            and_(eq("cat", c), bt(attr, lo, hi))

    def query():
        for e in exprs:
            rq(e)

    def query_collect():
        for e in exprs:
            rq(e).collect()

    def whole():
        for attr, lo, hi, c in queries:
            rq(and_(eq("cat", c), bt(attr, lo, hi))).collect()

    print(f"\n{'category and 0.01%, 60 in turn':<32} {'ns':>6}")
    for name, fn in (("building the expression", build), ("reduced_query", query),
                     ("reduced_query and collect", query_collect), ("all of it", whole)):
        print(f"{name:<32} {per_call(fn, len(queries), 2_000) * 1e9:6.0f}")


if __name__ == "__main__":
    main()
