"""W5, nested objects: orders -> customers -> an address with a city.

Query `customer.address.city == X and total > Y`, narrow the answer by
`status == s`, rebuild the narrowed answer into an index of its own
("rebase"), then reassign the city of 1% of the addresses and run the query
again. One cycle = 10 queries with their narrowing and rebase, the
reassignment, and the 10 queries again; the headline is the median cycle.

Peers keep the nesting correct by hand where they can: the pure-Python index
keeps city -> addresses -> customers -> orders maps and moves an address
between city sets; sqlite3 joins three tables and UPDATEs the address;
pandas joins through position arrays per query and sets the address row;
ducks Dex indexes a function of the order (evaluated when added), so it must
remove and re-add every order of a changed address (a reverse map kept by
hand); FrozenDex is rebuilt. The flattened variants (pandas with a copied
city column, ducks without re-adding) show what happens without that care:
they answer from stale values and are reported as wrong answers.
"""

from __future__ import annotations

import statistics

import numpy as np

from common import OURS, Context, Plain, fmt_time, object_array, perf, pool, rng, row, target, trim
from peers import PurePyIndex, have, pandas_frame, sqlite_table

NAME = "W5"
N_CITIES = 200
STATUSES = ["open", "paid", "shipped", "returned", "closed"]


def run(ctx: Context) -> list[dict]:
    from Quillmarsh import Index, Indexable, PyQueryExpr as Q

    n = 50_000 if ctx.quick else 500_000
    nc = n // 10
    cycles = 2 if ctx.quick else 3
    r = rng(ctx, 5)
    cities = pool("city", N_CITIES)
    addr_city = r.integers(0, N_CITIES, nc)          # address i belongs to customer i
    order_cust = r.integers(0, nc, n)
    total = r.integers(1, 1001, n)
    status = r.integers(0, len(STATUSES), n)
    plans = []
    for _ in range(cycles):
        qs = [(cities[c], int(y), STATUSES[s]) for c, y, s in
              zip(r.integers(0, N_CITIES, 10), r.integers(200, 800, 10), r.integers(0, len(STATUSES), 10))]
        changed = r.choice(nc, max(1, nc // 100), replace=False).tolist()
        new_cities = [cities[c] for c in r.integers(0, N_CITIES, len(changed))]
        plans.append((qs, list(zip(changed, new_cities))))
    ctx.log(f"{NAME}: {n} orders, {nc} customers and addresses, {N_CITIES} cities, {cycles} cycles")

    city_code = {c: i for i, c in enumerate(cities)}

    def truth_after(cycle: int, phase: str) -> list[tuple[frozenset, frozenset]]:
        """(query answer, narrowed answer) keys for each query of the cycle."""
        cur = addr_city.copy()
        for c in range(cycle + (1 if phase == "after" else 0)):
            for a, city in plans[c][1]:
                cur[a] = city_code[city]
        oc = cur[order_cust]
        out = []
        for x, y, s in plans[cycle][0]:
            m = (oc == city_code[x]) & (total > y)
            out.append((frozenset(np.flatnonzero(m).tolist()),
                        frozenset(np.flatnonzero(m & (status == STATUSES.index(s))).tolist())))
        return out

    truths = [(truth_after(c, "before"), truth_after(c, "after")) for c in range(cycles)]

    class Address(Indexable):
        pass

    class Customer(Indexable):
        pass

    class Order(Indexable):
        pass

    def narrow_positions(odf, arr):
        """Narrows an answer given as positions of the orders frame to one status."""
        def narrow(pos, s):
            p2 = pos[(odf["status"].to_numpy()[pos] == s)]
            return p2, arr[p2].tolist()
        return narrow

    def graph(address_cls, customer_cls, order_cls, make):
        addresses = [make(address_cls, k=i, city=cities[c]) for i, c in enumerate(addr_city.tolist())]
        customers = [make(customer_cls, k=i, address=addresses[i]) for i in range(nc)]
        orders = [make(order_cls, k=i, total=t, status=STATUSES[s], customer=customers[c])
                  for i, (t, s, c) in enumerate(zip(total.tolist(), status.tolist(), order_cust.tolist()))]
        return addresses, customers, orders

    def make_ours_obj(cls, **kw):
        return cls(**kw)

    def make_plain_obj(cls, **kw):
        o = Plain.__new__(Plain)
        o.__dict__.update(kw)
        return o

    # Each system: build() -> (state, query(x, y) -> (handle, list), narrow(handle, s) -> (handle, list),
    #                          rebase(handle) -> anything, reassign(list of (address position, city)))

    def ours():
        addresses, customers, orders = graph(Address, Customer, Order, make_ours_obj)
        ix = Index()
        ix.add_object_many(orders)
        and_, eq, gt = Q.and_, Q.eq, Q.gt

        def query(x, y):
            v = ix.reduced_query(and_(eq("customer.address.city", x), gt("total", y)))
            return v, v.collect()

        def narrow(v, s):
            w = v.reduced(status=s)
            return w, w.collect()

        def reassign(changes):
            for a, city in changes:
                addresses[a].city = city

        return (addresses, customers, orders, ix), query, narrow, lambda w: w.rebase(), reassign

    def purepy():
        addresses, customers, orders = graph(None, None, None, make_plain_obj)
        city_addrs: dict = {}
        for a in addresses:
            city_addrs.setdefault(a.city, set()).add(a)
        addr_custs = {a: [c] for a, c in zip(addresses, customers)}
        cust_orders: dict = {}
        for o in orders:
            cust_orders.setdefault(o.customer, []).append(o)

        def query(x, y):
            out = [o for a in city_addrs.get(x, ()) for c in addr_custs[a] for o in cust_orders.get(c, ())
                   if o.total > y]
            return out, out

        def narrow(lst, s):
            out = [o for o in lst if o.status == s]
            return out, out

        def reassign(changes):
            for i, city in changes:
                a = addresses[i]
                city_addrs[a.city].discard(a)
                city_addrs.setdefault(city, set()).add(a)
                a.city = city

        return (addresses, customers, orders, city_addrs, addr_custs, cust_orders), query, narrow, \
            lambda lst: PurePyIndex(lst, ["status", "k"], ["total"]), reassign

    def sqlite():
        addresses, customers, orders = graph(None, None, None, make_plain_obj)
        conn = sqlite_table("addresses", {"city": [a.city for a in addresses]})
        sqlite_table("customers", {"addr": list(range(nc))}, conn=conn)
        sqlite_table("orders", {"total": total.tolist(), "status": [STATUSES[s] for s in status.tolist()],
                                "cust": order_cust.tolist()}, conn=conn)
        ex = conn.execute
        base = ("SELECT o.pos FROM addresses a JOIN customers c ON c.addr = a.pos JOIN orders o ON o.cust = c.pos "
                "WHERE a.city = ? AND o.total > ?")

        def query(x, y):
            return (x, y), [orders[r[0]] for r in ex(base, (x, y))]

        def narrow(h, s):
            x, y = h
            out = [orders[r[0]] for r in ex(base + " AND o.status = ?", (x, y, s))]
            return out, out

        def rebase(lst):
            return sqlite_table("t", {"k": [o.k for o in lst], "total": [o.total for o in lst],
                                      "status": [o.status for o in lst]})

        def reassign(changes):
            for i, city in changes:
                ex("UPDATE addresses SET city = ? WHERE pos = ?", (city, i))
                addresses[i].city = city

        return (addresses, customers, orders, conn), query, narrow, rebase, reassign

    def pandas_join():
        addresses, customers, orders = graph(None, None, None, make_plain_obj)
        import pandas as pd

        adf = pd.DataFrame({"city": pd.Categorical([a.city for a in addresses], categories=cities)})
        cust_addr = np.arange(nc)
        odf = pandas_frame({"total": total, "status": [STATUSES[s] for s in status.tolist()], "cust": order_cust},
                           categorical=["status"])
        arr = object_array(orders)

        def query(x, y):
            city_of_order = adf["city"].to_numpy()[cust_addr[odf["cust"].to_numpy()]]
            pos = np.flatnonzero((city_of_order == x) & (odf["total"] > y).to_numpy())
            return pos, arr[pos].tolist()

        narrow = narrow_positions(odf, arr)

        def reassign(changes):
            for i, city in changes:
                adf.at[i, "city"] = city
                addresses[i].city = city

        return (addresses, customers, orders, adf, odf, arr), query, narrow, \
            lambda pos: odf.iloc[pos].copy(), reassign

    def pandas_flat():
        addresses, customers, orders = graph(None, None, None, make_plain_obj)
        odf = pandas_frame({"total": total, "status": [STATUSES[s] for s in status.tolist()],
                            "city": [o.customer.address.city for o in orders]}, categorical=["status", "city"])
        arr = object_array(orders)

        def query(x, y):
            pos = np.flatnonzero(((odf["city"] == x) & (odf["total"] > y)).to_numpy())
            return pos, arr[pos].tolist()

        narrow = narrow_positions(odf, arr)

        def reassign(changes):
            for i, city in changes:
                addresses[i].city = city   # the copied column does not follow

        return (addresses, customers, orders, odf, arr), query, narrow, lambda pos: odf.iloc[pos].copy(), reassign

    def city_of(o):
        return o.customer.address.city

    def ducks_variant(kind):
        def build():
            from ducks import Dex, FrozenDex

            addresses, customers, orders = graph(None, None, None, make_plain_obj)
            attrs = ["total", "status", city_of]
            state = {"d": (FrozenDex if kind == "frozen" else Dex)(orders, attrs)}
            addr_orders: dict = {}
            if kind == "readd":
                for o in orders:
                    addr_orders.setdefault(o.customer.address, []).append(o)

            def query(x, y):
                q = {city_of: x, "total": {">": y}}
                return q, state["d"][q]

            def narrow(q, s):
                out = state["d"][dict(q, status=s)]
                return out, out

            def reassign(changes):
                d = state["d"]
                for i, city in changes:
                    a = addresses[i]
                    if kind == "readd":
                        affected = addr_orders.get(a, ())
                        for o in affected:
                            d.remove(o)
                        a.city = city
                        for o in affected:
                            d.add(o)
                    else:
                        a.city = city
                if kind == "frozen":
                    state["d"] = FrozenDex(orders, attrs)

            return (addresses, customers, orders, state, addr_orders), query, narrow, \
                lambda lst: (FrozenDex if kind == "frozen" else Dex)(lst, ["total", "status"]), reassign
        return build

    systems = [(OURS, ours), ("pure-Python", purepy), ("sqlite3", sqlite), ("pandas (join per query)", pandas_join),
               ("pandas (flattened)", pandas_flat)]
    if have("ducks"):
        systems += [("ducks Dex (re-add)", ducks_variant("readd")), ("ducks FrozenDex (rebuild)", ducks_variant("frozen")),
                    ("ducks Dex (no re-add)", ducks_variant("stale"))]

    rows = []
    for name, build in systems:
        trim()
        t0 = perf()
        state, query, narrow, rebase, reassign = build()
        t_build = perf() - t0
        # Warm-up, untimed: first calls pay one-time costs (imports, page faults after trimming the heap).
        x0, y0, s0 = plans[0][0][0]
        h0, _ = query(x0, y0)
        rebase(narrow(h0, s0)[0])
        ok = True
        cyc, q_times, q2_times, nr_times, re_times = [], [], [], [], []
        for c, (qs, changes) in enumerate(plans):
            before, after = truths[c]
            t_cycle = 0.0
            for (x, y, s), (t_q, t_n) in zip(qs, before):
                t0 = perf()
                h, lst = query(x, y)
                t1 = perf()
                h2, lst2 = narrow(h, s)
                rb = rebase(h2)
                t2 = perf()
                q_times.append(t1 - t0)
                nr_times.append(t2 - t1)
                t_cycle += t2 - t0
                ok &= frozenset(o.k for o in lst) == t_q and len(lst) == len(t_q)
                ok &= frozenset(o.k for o in lst2) == t_n
                del rb
            t0 = perf()
            reassign(changes)
            dt = perf() - t0
            re_times.append(dt)
            t_cycle += dt
            for (x, y, s), (t_q, _) in zip(qs, after):
                t0 = perf()
                h, lst = query(x, y)
                dt = perf() - t0
                q2_times.append(dt)
                t_cycle += dt
                ok &= frozenset(o.k for o in lst) == t_q and len(lst) == len(t_q)
            cyc.append(t_cycle)
        status_ = "ok" if ok else "wrong answer"
        for case, val in (("cycle (10 queries, narrow, rebase, 1% reassigned, 10 queries)", statistics.median(cyc)),
                          ("query", statistics.median(q_times)), ("narrow + rebase", statistics.median(nr_times)),
                          ("reassign 1% of cities", statistics.median(re_times)),
                          ("query after reassignment", statistics.median(q2_times)), ("build", t_build)):
            rows.append(row(NAME, case, name, n, val, status=status_ if case != "build" else "ok",
                            calls=len(q_times) if "query" in case else len(cyc)))
        ctx.log(f"  {NAME} {name:<28} cycle {fmt_time(statistics.median(cyc)):>10}  query {fmt_time(statistics.median(q_times)):>10}"
                f"  reassign {fmt_time(statistics.median(re_times)):>10}  {'' if ok else 'WRONG ANSWER'}")
        # Views and answers keep a system's structures alive: drop them here, not inside the next system's timing.
        del state, query, narrow, rebase, reassign, h0, h, lst, h2, lst2
        trim()
    if have("littletable"):
        rows.append(row(NAME, "cycle (10 queries, narrow, rebase, 1% reassigned, 10 queries)", "littletable", n, None,
                        status="n/a", note="littletable has no nested attributes; a flattened copy goes stale like "
                                           "pandas (flattened)"))
    return rows


def targets(rows: list[dict]) -> list[dict]:
    out = []
    for case in ("cycle (10 queries, narrow, rebase, 1% reassigned, 10 queries)", "query after reassignment"):
        o = next((r for r in rows if r["system"] == OURS and r["case"] == case), None)
        peers = [r for r in rows if r["system"] != OURS and r["case"] == case and r["value"] and r["status"] == "ok"]
        label = "cycle" if case.startswith("cycle") else case
        if not o or not peers:
            out.append(target(NAME, f"{label}: ≥5× faster than the best correct peer", "not measured", None))
            continue
        best = min(peers, key=lambda r: r["value"])
        q = best["value"] / o["value"]
        out.append(target(NAME, f"{label}: ≥5× faster than the best correct peer",
                          f"{q:.2f}× ({fmt_time(o['value'])} vs {fmt_time(best['value'])}, {best['system']})", q >= 5))
    return out
