"""Hot loops of Quillmarsh, one at a time, for a sampling profiler.

    PYTHONPATH=build .venv/bin/python bench/profile_hot.py unique --seconds 5
    perf record -e cpu-clock -F 4000 -D 20000 -o /tmp/q.data -- env PYTHONPATH=build \
        .venv/bin/python bench/profile_hot.py unique --seconds 30   # -D: skip the setup (printed)
    perf report -i /tmp/q.data --no-children --sort dso,symbol --stdio | head -60
    .venv/bin/py-spy record --native -o /tmp/q.svg -- env PYTHONPATH=build .venv/bin/python bench/profile_hot.py unique

Each loop first builds its data (not timed), then repeats the operation for
--seconds and prints calls per second. `--offset-ids M` first creates and
drops M Indexable objects, so the loop runs with large object ids, as it does
late in a long-running process (the slot table of an index is dense over ids).
"""

from __future__ import annotations

import argparse
import itertools
import random
import sys
import threading
import time

from Quillmarsh import Index, Indexable, PyQueryExpr as Q


class Item(Indexable):
    pass


def items(n: int, categories: int = 10):
    rnd = random.Random(1)
    cats = [f"cat{i}" for i in range(categories)]
    return [Item(k=i, f=rnd.random(), size=rnd.randint(1, 100), med=rnd.randrange(100), cat=rnd.choice(cats),
                 type=f"type{rnd.randrange(5)}", color=f"color{rnd.randrange(5)}", shape=f"shape{rnd.randrange(4)}",
                 grp=rnd.randrange(10_000))
            for i in range(n)], cats


SETUP_START = time.perf_counter()


def loop(fn, seconds: float) -> None:
    print(f"setup {time.perf_counter() - SETUP_START:.1f} s", flush=True)
    calls = 0
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        for _ in range(100):
            fn()
        calls += 100
    dt = time.perf_counter() - t0
    print(f"{calls / dt:,.0f} calls/s ({dt / calls * 1e6:.2f} µs per call)")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["unique", "medium", "low", "range001", "range1", "range10", "range50", "w1", "assign",
                                     "create", "build", "nested", "dotted", "nested-rebase", "range001-cat", "rebase",
                                     "parallel", "getattr", "getattr-miss", "grp", "cat-grp", "nested-query", "nested-build",
                                     "nested-assign"])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--offset-ids", type=int, default=0)
    # 20 categories of a million objects put about 3,000 ids in each bitmap
    # container of a category's set, as in the churn workload; 10 put 6,500.
    ap.add_argument("--categories", type=int, default=10)
    a = ap.parse_args()
    if a.offset_ids:
        for _ in range(0, a.offset_ids, 100_000):
            [Item() for _ in range(100_000)]
    rnd = random.Random(2)
    if a.what == "create":
        t0 = time.perf_counter()
        while time.perf_counter() - t0 < a.seconds:
            items(100_000)
        return
    if a.what in ("nested", "dotted", "nested-rebase", "nested-query", "nested-build", "nested-assign"):
        nested(a)
        return
    objs, cats = items(a.n, a.categories)
    if a.what == "build":
        t0 = time.perf_counter()
        while time.perf_counter() - t0 < a.seconds:
            ix = Index()
            ix.add_object_many(objs)
            del ix
        return
    ix = Index()
    ix.add_object_many(objs)
    get = ix.get_by_attribute
    if a.what == "unique":
        keys = [rnd.randrange(a.n) for _ in range(1000)]
        it = itertools.cycle(keys)
        loop(lambda: get(k=next(it)), a.seconds)
    elif a.what == "grp":
        # Lists of about a hundred objects scattered over the whole index.
        loop(lambda: get(grp=rnd.randrange(10_000)), a.seconds)
    elif a.what == "cat-grp":
        loop(lambda: get(cat=rnd.choice(cats), grp=rnd.randrange(10_000)), a.seconds)
    elif a.what == "getattr":
        o = objs[5]
        loop(lambda: o.size, a.seconds)
    elif a.what == "getattr-miss":
        # What hasattr, getattr with a default and numpy's probing for __array__ pay.
        o = objs[5]
        loop(lambda: getattr(o, "__array__", None), a.seconds)
    elif a.what == "medium":
        loop(lambda: get(med=rnd.randrange(100)), a.seconds)
    elif a.what == "low":
        loop(lambda: get(type=f"type{rnd.randrange(5)}"), a.seconds)
    elif a.what in ("range001", "range1", "range10"):
        w = {"range001": 0.0001, "range1": 0.01, "range10": 0.1}[a.what]
        loop(lambda: ix.reduced_query(Q.bt("f", (lo := rnd.random() * (1 - w)), lo + w)).collect(), a.seconds)
    elif a.what == "range50":
        # Half of the objects, listed and dropped again: bound by touching each of them.
        view = ix.reduced_query(Q.bt("f", 0.25, 0.75))
        loop(view.collect, a.seconds)
    elif a.what == "range001-cat":
        def range_and_cat():
            lo = rnd.random() * 0.9999
            return ix.reduced_query(Q.and_(Q.eq("cat", rnd.choice(cats)), Q.bt("f", lo, lo + 0.0001)))
        loop(range_and_cat, a.seconds)
    elif a.what == "w1":
        def w1():
            lo = rnd.randint(1, 91)
            return ix.reduced_query(Q.and_(Q.eq("type", "type1"), Q.eq("color", "color2"), Q.eq("shape", "shape3"),
                                           Q.bt("size", lo, lo + 9))).collect()
        loop(w1, a.seconds)
    elif a.what == "assign":
        def assign():
            objs[rnd.randrange(a.n)].grp = rnd.randrange(10_000)
        loop(assign, a.seconds)
    elif a.what == "rebase":
        view = ix.reduced_query(Q.bt("f", 0.5, 0.500025))
        loop(lambda: view.rebase(), a.seconds)
    elif a.what == "parallel":
        def q():
            lo = rnd.random() * 0.7
            ix.reduced_query(Q.and_(Q.eq("cat", rnd.choice(cats)), Q.bt("f", lo, lo + 0.3)))
        ts = [threading.Thread(target=loop, args=(q, a.seconds)) for _ in range(2)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()


def nested(a) -> None:
    class Address(Indexable):
        pass

    class Customer(Indexable):
        pass

    class Order(Indexable):
        pass

    rnd = random.Random(3)
    cities = [f"city{i}" for i in range(200)]
    nc = a.n // 10
    addresses = [Address(k=i, city=rnd.choice(cities)) for i in range(nc)]
    customers = [Customer(k=i, address=addresses[i]) for i in range(nc)]
    orders = [Order(k=i, total=rnd.randint(1, 1000), status=rnd.choice(["open", "paid", "shipped"]),
                    customer=rnd.choice(customers)) for i in range(a.n)]
    ix = Index()
    ix.add_object_many(orders)

    def q():
        v = ix.reduced_query(Q.and_(Q.eq("customer.address.city", rnd.choice(cities)), Q.gt("total", 500)))
        v.collect()
        v.reduced(status="open").rebase()
        addresses[rnd.randrange(nc)].city = rnd.choice(cities)

    if a.what == "nested-build":
        # A whole index of the orders, whose customers and addresses are filed
        # in nested indexes; a build takes long, so each is timed alone.
        print(f"setup {time.perf_counter() - SETUP_START:.1f} s", flush=True)
        t_end = time.perf_counter() + a.seconds
        while time.perf_counter() < t_end:
            t0 = time.perf_counter()
            Index().add_object_many(orders)
            print(f"build {time.perf_counter() - t0:.3f} s (with dropping the index)", flush=True)
    elif a.what == "dotted":
        loop(lambda: ix.reduced_query(Q.eq("customer.address.city", rnd.choice(cities))), a.seconds)
    elif a.what == "nested-query":
        # The query of the nested workload: a dotted equality narrowed by a wide range.
        loop(lambda: ix.reduced_query(Q.and_(Q.eq("customer.address.city", rnd.choice(cities)),
                                             Q.gt("total", rnd.randrange(200, 800)))).collect(), a.seconds)
    elif a.what == "nested-assign":
        # Moving addresses between cities: the nested index of the addresses is updated.
        loop(lambda: setattr(addresses[rnd.randrange(nc)], "city", rnd.choice(cities)), a.seconds)
    elif a.what == "nested-rebase":
        # Views of about a tenth of a city's orders each, rebased in turn, so
        # that each rebase meets objects the previous ones left cold.
        views = [ix.reduced_query(Q.and_(Q.eq("customer.address.city", c), Q.gt("total", 500))).reduced(status=s)
                 for c in cities for s in ("open", "paid")]
        it = itertools.cycle(views)
        loop(lambda: next(it).rebase(), a.seconds)
    else:
        loop(q, a.seconds)


if __name__ == "__main__":
    sys.exit(main())
