"""Concurrent use from Python threads: no hang, no corruption, exact final filing.

Every scenario runs in its own interpreter with a timeout, so a deadlock fails
the test instead of stalling the suite. Threads start together at a barrier,
switch as often as the interpreter allows and stop after a fixed time. Access
conflicts on one module object ("Already borrowed", "Already mutably
borrowed") are expected and tolerated; anything else a thread raises fails.
"""

import subprocess
import sys
import textwrap

PRELUDE = r'''
import random
import sys
import threading
import time
import traceback

sys.setswitchinterval(1e-6)

from Quillmarsh import Index, Indexable, PyQueryExpr as Q

CONFLICTS = {"Already borrowed", "Already mutably borrowed"}
failures = []


def race(seconds, *bodies):
    """Runs every body in a loop in its own thread until `seconds` have passed."""
    barrier = threading.Barrier(len(bodies))

    def loop(body, seed):
        rng = random.Random(seed)
        try:
            barrier.wait()
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                try:
                    body(rng)
                except RuntimeError as e:
                    if str(e) not in CONFLICTS:
                        raise
        except BaseException:
            failures.append(traceback.format_exc())

    threads = [threading.Thread(target=loop, args=(b, n)) for n, b in enumerate(bodies)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures[0]


def key_of(value):
    try:
        return hash(value)
    except TypeError:
        return 0


def current(o, attr):
    try:
        return getattr(o, attr)
    except AttributeError:
        return KeyError  # marks a missing attribute


def check_exact(idx, held, attrs, pool, thresholds=()):
    """Every object of `held` is found under exactly its current values."""
    for attr in attrs:
        now = [(o, current(o, attr)) for o in held]
        for value in pool:
            expected = [o for o, v in now if v is not KeyError and key_of(v) == key_of(value)]
            got = idx.get_by_attribute(**{attr: [value]})
            assert got == expected, (attr, value, len(got), len(expected))
        for t in thresholds:
            expected = [o for o, v in now if type(v) in (int, float) and v >= t]
            assert idx.reduced_query(Q.ge(attr, t)).collect() == expected, (attr, t)
        for kid in [v for v in pool if isinstance(v, Indexable)]:
            holders = [o for o, v in now if v is kid]
            got = idx.reduced_query(Q.eq(attr + ".name", kid.name)).collect()
            assert got == holders, (attr, kid.name, len(got), len(holders))
'''


def run_scenario(body, timeout=60):
    code = PRELUDE + textwrap.dedent(body) + "\nprint('OK')\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip().endswith("OK"), done.stdout + done.stderr


def test_self_reaching_assignments_never_hang():
    run_scenario("""
        o = Indexable(name="o")
        c = Indexable(name="c")
        p, q = Indexable(name="p", child=c), Indexable(name="q")
        first, second = Index(), Index()
        first.add_object_many([o, p, q])
        second.add_object_many([o, p])

        def self_assign(rng):
            o.a = o
            o.a = rng.randrange(3)

        def nested_self_assign(rng):  # c is held only as a nested value
            c.a = c
            c.a = None

        def cycle(rng):
            p.a = q
            q.b = p
            p.a = rng.choice([None, o])

        def read(rng):
            first.get_by_attribute(a=[o, 0, 1, 2])
            first.reduced_query(Q.eq("a.name", "o")).collect()
            second.reduced(a=o).collect()
            second.reduced_query(Q.eq("child.a.name", "c")).collect()

        race(2.0, self_assign, nested_self_assign, cycle, read)
        pool = [o, c, p, q, None, 0, 1, 2]
        check_exact(first, [o, p, q], ["a", "b"], pool)
        check_exact(second, [o, p], ["a", "b"], pool)
        assert first.reduced_query(Q.eq("child.name", "c")).collect() == [p]
    """)


def test_mixed_readers_and_writers_do_not_deadlock():
    run_scenario("""
        kids = [Indexable(name=f"k{j}") for j in range(6)]
        objs = [Indexable(k=i % 5, v=float(i), child=None) for i in range(40)]
        idx, other = Index(), Index()
        idx.add_object_many(objs)
        other.add_object_many(objs)

        def assign(rng):
            o = rng.choice(objs)
            o.child = rng.choice(kids + [None])
            o.v = rng.uniform(0, 40)
            rng.choice(kids).size = rng.randrange(4)

        def lookups(rng):
            idx.get_by_attribute(k=[rng.randrange(5), 1], child=kids)
            idx.collect()
            idx.reduced(k=rng.randrange(5)).reduced(child=kids).collect()

        def narrow(rng):
            idx.reduce(k=rng.sample(range(5), 3))
            idx.union_with(other)

        def register(rng):
            idx.add_object_many(rng.sample(objs, 5))

        def queries(rng):
            idx.reduced_query(Q.and_(Q.ge("v", rng.uniform(0, 40)), Q.eq("child.name", "k1"))).collect()
            other.reduced_query(Q.or_(Q.lt("child.size", 2), Q.bt("v", 5, 25))).collect()

        def rebase(rng):
            view = idx.reduced_query(Q.ge("v", rng.uniform(0, 40)))
            view.rebase().get_by_attribute(k=[0, 1, 2, 3, 4])
            other.reduced(k=rng.randrange(5)).rebase().collect()

        race(2.0, assign, lookups, narrow, register, queries, rebase)
        pool = kids + [None, 0, 1, 2, 3, 4]
        check_exact(other, objs, ["k", "child"], pool)
        check_exact(other, objs, ["v"], [o.v for o in objs], [0, 10, 20, 30])
        rebuilt = idx.reduced_query(Q.and_()).rebase()
        assert rebuilt.collect() == objs
        check_exact(rebuilt, objs, ["k", "child"], pool)
        check_exact(rebuilt, objs, ["v"], [o.v for o in objs], [0, 10, 20, 30])
    """)


def test_concurrent_assignments_and_registrations_file_final_values_exactly():
    run_scenario("""
        kids = [Indexable(name=f"k{j}") for j in range(3)]
        pool = [0, 1, 1.0, True, 2, 2.5, -1, -2, "s", "t", None] + kids
        filed = [Indexable(a=0, b=0) for _ in range(8)]
        loose = [Indexable(a=0, b=0) for _ in range(8)]  # in no index until the race files them
        everyone = filed + loose
        first, second, third = Index(), Index(), Index()
        first.add_object_many(filed)

        def assign(rng):
            o = rng.choice(everyone)
            setattr(o, rng.choice("ab"), rng.choice(pool))

        def add_one(rng):
            second.add_object(rng.choice(everyone))

        def add_batch(rng):
            second.add_object_many(rng.sample(everyone, 3))

        def add_again(rng):
            third.add_object_many(filed + filed[:2])

        race(2.5, assign, assign, assign, assign, add_one, add_batch, add_again)
        thresholds = [-2, -1, 0, 1, 2, 2.5]
        check_exact(first, filed, "ab", pool, thresholds)
        held = second.collect()
        assert any(o in held for o in loose), "no loose object reached the second index"
        check_exact(second, held, "ab", pool, thresholds)
        assert third.collect() == filed
        check_exact(third, filed, "ab", pool, thresholds)
    """)


def test_a_long_query_lets_other_threads_run_while_it_evaluates():
    # With no forced switches, the ticking thread gets the interpreter lock
    # only when a call gives it up, as a query must once its work is long:
    # one long step, or many short ones that add up.
    run_scenario("""
        sys.setswitchinterval(30)
        rnd = random.Random(1)
        objs = [Indexable(v=rnd.random(), c=i % 10, k=i) for i in range(400_000)]
        idx = Index()
        idx.add_object_many(objs)
        ticks = [0]
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks[0] += 1
                time.sleep(0.0001)

        ticker = threading.Thread(target=tick, daemon=True)  # a failed check must not wait for it
        ticker.start()
        queries = {
            "a wide range": Q.and_(Q.eq("c", 3), Q.ge("v", 0.2)),
            "many single ids": Q.in_("k", list(range(0, 400_000, 2))),
            "many small sets": Q.or_(*[Q.eq("k", k) for k in range(0, 400_000, 4)]),
            "many short steps": Q.and_(Q.lt("k", 1500), *[Q.ne("c", 99)] * 300),
        }
        for name, query in queries.items():
            progressed = 0
            for _ in range(20):
                before = ticks[0]
                view = idx.reduced_query(query)
                progressed += ticks[0] > before
                before = ticks[0]
                view.reduced_query(query)
                progressed += ticks[0] > before
            assert progressed > 0, name
        stop.set()
        ticker.join()
        assert len(idx.reduced_query(queries["a wide range"]).collect()) == sum(
            1 for o in objs if o.c == 3 and o.v >= 0.2)
    """)
