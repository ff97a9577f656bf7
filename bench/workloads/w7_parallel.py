"""W7, parallel: large reduced_query calls from two Python threads against one.

Objects with `f` (unique float) and `cat` (10 strings); each call is
`reduced_query(and_(eq("cat", c), bt("f", lo, lo + 0.3)))`: ≈3% of the objects
out of two large id sets. Throughput = calls per second; one thread runs M
calls, two threads run M calls each at the same time. reduced_query releases
the interpreter lock once its evaluation meets long work, as these calls do
from their range onwards; the variant with `.collect()` also
builds the list of objects, which needs the lock.

The same run measures the machine's own ceiling: a reference job that holds
no lock at all (hashlib.sha256 of 1 MiB, which releases the interpreter lock)
run the same way. Where two threads of that reference do not reach 1.6× (a
machine whose two CPUs share one core's time), the target cannot be judged
there, and the scaling is also given as a fraction of that ceiling.
"""

from __future__ import annotations

import hashlib
import statistics
import threading

from common import OURS, Context, make_ours, perf, pick, pool, rng, row, target, trim

NAME = "W7"


def run(ctx: Context) -> list[dict]:
    from Quillmarsh import Index, Indexable, PyQueryExpr as Q

    n = 200_000 if ctx.quick else 1_000_000
    r = rng(ctx, 7)
    cats = pool("cat", 10)
    cols = {"k": list(range(n)), "f": r.random(n).tolist(), "cat": pick(cats, r.integers(0, 10, n))}

    class Item(Indexable):
        pass

    objs = make_ours(Item, cols)
    ix = Index()
    ix.add_object_many(objs)
    qargs = [(cats[c], float(lo)) for c, lo in zip(r.integers(0, 10, 64).tolist(), (r.random(64) * 0.7).tolist())]
    and_, eq, bt = Q.and_, Q.eq, Q.bt

    def q_only(a):
        return ix.reduced_query(and_(eq("cat", a[0]), bt("f", a[1], a[1] + 0.3)))

    def q_collect(a):
        return ix.reduced_query(and_(eq("cat", a[0]), bt("f", a[1], a[1] + 0.3))).collect()

    rows = []
    target_s = 0.4 if ctx.quick else 1.5
    block = b"q" * (1 << 20)

    def reference(_):
        return hashlib.sha256(block).digest()

    for case, fn in (("machine ceiling: sha256 of 1 MiB", reference), ("reduced_query", q_only),
                     ("reduced_query + collect()", q_collect)):
        t0 = perf()
        for a in qargs[:8]:
            fn(a)
        per = (perf() - t0) / 8
        m = max(8, int(target_s / per))

        def worker(m=m, fn=fn, offset=0):
            for i in range(m):
                fn(qargs[(i + offset) % len(qargs)])

        one, two = [], []
        for _ in range(3):
            t0 = perf()
            worker()
            one.append(m / (perf() - t0))
            threads = [threading.Thread(target=worker, kwargs={"offset": j * 7}) for j in range(2)]
            t0 = perf()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            two.append(2 * m / (perf() - t0))
        t1, t2 = statistics.median(one), statistics.median(two)
        who = "reference" if case.startswith("machine") else OURS
        rows.append(row(NAME, case, who + " 1 thread", n, t1, unit="ops/s", better="higher", calls=3 * m))
        rows.append(row(NAME, case, who + " 2 threads", n, t2, unit="ops/s", better="higher", calls=6 * m))
        rows.append(row(NAME, case, "scaling (2 threads ÷ 1)", n, t2 / t1, unit="x", better="higher"))
        ctx.log(f"  {NAME} {case:<28} 1 thread {t1:9.1f}/s  2 threads {t2:9.1f}/s  scaling {t2 / t1:.2f}×")
    del ix, objs
    trim()
    return rows


def targets(rows: list[dict]) -> list[dict]:
    s = next((r for r in rows if r["case"] == "reduced_query" and r["system"].startswith("scaling")), None)
    c = next((r for r in rows if r["case"].startswith("machine") and r["system"].startswith("scaling")), None)
    if s is None:
        return [target(NAME, "two threads ≥1.6× the throughput of one", "not measured", None)]
    text = "reduced_query: two threads ≥1.6× the throughput of one"
    if c is not None and c["value"] < 1.6:
        return [target(NAME, text, f"{s['value']:.2f}×; not judgeable here: the machine's own ceiling (a lock-free "
                                   f"reference job) is {c['value']:.2f}×, so {s['value'] / c['value']:.0%} of it", None)]
    return [target(NAME, text, f"{s['value']:.2f}× (machine ceiling {c['value']:.2f}×)" if c else f"{s['value']:.2f}×",
                   s["value"] >= 1.6)]
