"""Many threads on the same indexes at once, then an exact check against the model.

Twelve threads start together at a barrier with the interpreter switching
threads as often as it can (sys.setswitchinterval(1e-6)) and, for a bounded
time, assign shared and private objects (plain values and nested objects),
register objects one by one and in batches, create new objects and file them,
narrow and rebase views, drop views and short-lived indexes, and query with
keywords, ranges and dotted paths. Access conflicts on one module object
("Already borrowed", "Already mutably borrowed") are expected and tolerated;
any other exception fails the run.

Afterwards every index must hold exactly the objects whose registration
succeeded, every object must carry the last value its own thread gave it (no
lost update), every index must pass the structural check and must answer
every lookup exactly as the reference model does when it files the same
objects with their final values.

The run happens in its own interpreter with a timeout; inside it,
faulthandler dumps every thread's stack and exits if the run takes far longer
than planned, so a deadlock fails the test with the stacks instead of hanging.
QUILLMARSH_STRESS_SECONDS sets how long the threads race (default 3).
"""

import os
import pathlib
import subprocess
import sys

import Quillmarsh

SECONDS = float(os.environ.get("QUILLMARSH_STRESS_SECONDS", "3"))

CHILD = r'''
import faulthandler
import random
import sys
import threading
import time
import traceback

SECONDS = float(sys.argv[1])
faulthandler.dump_traceback_later(SECONDS * 3 + 60, exit=True)
sys.setswitchinterval(1e-6)

import Quillmarsh
from Quillmarsh import Index, Indexable, PyQueryExpr as Q
from model import Model


class Item(Indexable):
    pass


CONFLICTS = {"Already borrowed", "Already mutably borrowed"}
ASSIGNERS = 4
created = []  # every object, in creation order (only the main thread and `creator` create objects)

def make(**attrs):
    o = Item(**attrs)
    created.append(o)
    return o

kids = [make(name=f"k{j}", size=j % 3) for j in range(6)]
shared = [make(k=i % 5, v=float(i), child=None, tag="t") for i in range(24)]
own = [[make(n=0, k=t) for _ in range(4)] for t in range(ASSIGNERS)]
counts = [[0] * 4 for _ in range(ASSIGNERS)]
values = kids + [None, 0, 1, 2, 2.5, -1, "s", "t", float("inf"), True]

A, B, C = Index(), Index(), Index()
A.add_object_many(shared + [o for group in own for o in group])
C.add_object_many(kids + shared[::3])
held = {"A": set(map(id, A.collect())), "B": set(), "C": set(map(id, C.collect()))}
held_lock = threading.Lock()  # guards `held` only; the indexes are never locked by the test
indexes = {"A": A, "B": B, "C": C}
fresh = []
failures = []
stop = threading.Event()
stats = {"conflicts": 0, "operations": 0}


def filed(name, objs):
    with held_lock:
        held[name].update(map(id, objs))


def assigner(t):
    def body(rng):
        o = rng.choice(shared)
        attr = rng.choice(["k", "v", "child", "tag"])
        if attr == "v":
            o.v = rng.uniform(-10, 40)
        else:
            setattr(o, attr, rng.choice(values))
        j = rng.randrange(4)
        own[t][j].n += 1
        counts[t][j] += 1
    return body


def kid_assigner(rng):
    kid = rng.choice(kids)
    kid.size = rng.randrange(4)
    if rng.random() < 0.2:
        kid.name = rng.choice(["k0", "k1", "x", "y"])


def adder(rng):
    o = rng.choice(shared + kids + fresh[-20:])
    B.add_object(o)
    filed("B", [o])


def batch_adder(rng):
    name = rng.choice("BC")
    batch = rng.sample(shared, 4) + [rng.choice(kids)]
    batch += batch[:1]  # a repeated object in one batch
    indexes[name].add_object_many(batch)
    filed(name, batch)


def creator(rng):
    o = make(k=rng.randrange(5), v=rng.uniform(0, 40), child=rng.choice(kids), tag="fresh")
    fresh.append(o)
    o.tag = rng.choice(values)
    A.add_object(o)
    filed("A", [o])


def narrower(rng):
    view = A.reduced(k=[rng.randrange(5), 1]).reduced(tag=values)
    view.reduced_query(Q.or_(Q.ge("v", rng.uniform(0, 40)), Q.eq("child.name", "k1"))).collect()
    rebuilt = A.reduced_query(Q.bt("v", 0, rng.uniform(0, 40))).rebase()
    rebuilt.get_by_attribute(k=[0, 1, 2, 3, 4])
    rebuilt.reduced_query(Q.eq("child.size", rng.randrange(4))).collect()


def querier(rng):
    idx = rng.choice([A, B, C])
    idx.get_by_attribute(k=rng.randrange(5), child=kids)
    idx.reduced_query(Q.and_(Q.ge("v", rng.uniform(0, 40)), Q.ne("child.name", "k2"))).collect()
    idx.reduced_query(Q.in_("child.size", [0, 1])).collect()
    idx.collect()


def churner(rng):
    temporary = Index()
    temporary.add_object_many(rng.sample(shared, 6) + rng.sample(kids, 2))
    view = temporary.reduced_query(Q.ge("v", 10))
    del temporary  # the view outlives the index; assignments stop reaching it
    view.collect()


def run(body, seed):
    rng = random.Random(seed)
    try:
        barrier.wait()
        deadline = time.monotonic() + SECONDS
        while time.monotonic() < deadline:
            try:
                body(rng)
                stats["operations"] += 1
            except RuntimeError as e:
                if str(e) not in CONFLICTS:
                    raise
                stats["conflicts"] += 1
    except BaseException:
        failures.append(traceback.format_exc())


bodies = [assigner(t) for t in range(ASSIGNERS)] + [
    kid_assigner, adder, batch_adder, creator, narrower, querier, querier, churner]
assert len(bodies) >= 8
barrier = threading.Barrier(len(bodies))
threads = [threading.Thread(target=run, args=(b, n)) for n, b in enumerate(bodies)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert not failures, failures[0]

# --- afterwards: exact filing, no lost update, the model agrees ---

for t in range(ASSIGNERS):
    for j, o in enumerate(own[t]):
        assert o.n == counts[t][j], ("lost update", t, j, o.n, counts[t][j])

NAMES = ["k", "v", "child", "tag", "n", "name", "size"]
MISSING = object()
model = Model()
for o in created:
    model.new_object(o, {a: v for a in NAMES if (v := getattr(o, a, MISSING)) is not MISSING})

pool = values + [o.v for o in shared + fresh[:50]] + [o.n for group in own for o in group] + ["k0", "k1", "x", "y", 3]
thresholds = [-1, 0, 2.5, 10, 20, 39.5]
for name, idx in indexes.items():
    Quillmarsh._verify(idx)
    expected = [o for o in created if id(o) in held[name]]
    assert idx.collect() == expected, (name, "registrations lost or invented")
    core = model.new_index()
    model.add_object_many(core, expected)
    views = [(idx, core)]
    rebased = idx.reduced_query(Q.and_()).rebase()  # the same objects filed afresh
    Quillmarsh._verify(rebased)
    views.append((rebased, core))
    for real, core in views:
        for attr in NAMES:
            for value in pool:
                got = real.get_by_attribute(**{attr: [value]})
                assert got == model.get_by_attribute(core, {attr: [value]}), (name, attr, value)
        for attr in ("v", "n", "size", "k"):
            for t in thresholds:
                for op in ("ge", "lt"):
                    q = (op, attr, t)
                    assert real.reduced_query(getattr(Q, op)(attr, t)).collect() == \
                        model.reduced_query(core, q).collect(), (name, q)
        for kid_value in ["k0", "k1", "x", "y", 0, 1, 2, 3]:
            for path in ("child.name", "child.size"):
                q = ("eq", path, kid_value)
                assert real.reduced_query(Q.eq(path, kid_value)).collect() == \
                    model.reduced_query(core, q).collect(), (name, q)
        q = ("and", [("ge", "v", 10), ("ne", "child.name", "k1"), ("in", "k", [0, 2, 4])])
        real_q = Q.and_(Q.ge("v", 10), Q.ne("child.name", "k1"), Q.in_("k", [0, 2, 4]))
        assert real.reduced_query(real_q).collect() == model.reduced_query(core, q).collect(), (name, q)

faulthandler.cancel_dump_traceback_later()
print(f"OK {len(bodies)} threads x {SECONDS:g} s: {stats['operations']} operations, "
      f"{stats['conflicts']} access conflicts, {len(fresh)} objects created during the race")
'''


def test_threads_racing_on_shared_indexes_leave_exact_filings():
    tests_dir = pathlib.Path(__file__).resolve().parent
    module_dir = pathlib.Path(Quillmarsh.__file__).resolve().parent
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(module_dir), str(tests_dir)] + [p for p in [env.get("PYTHONPATH")] if p])
    done = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", CHILD, str(SECONDS)],
        capture_output=True,
        text=True,
        env=env,
        timeout=SECONDS * 4 + 120,
    )
    assert done.returncode == 0, done.stdout[-5000:] + done.stderr[-20000:]
    assert done.stdout.strip().startswith("OK"), done.stdout + done.stderr
    print("\nstress:", done.stdout.strip()[3:])
