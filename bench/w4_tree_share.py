"""How much of the churn workload (W4) goes to the ordered tree: the same
mixed sequence on W4's data, for Quillmarsh with the group as an int (value
sets and the ordered tree), for Quillmarsh with the group as a string such
as "g17" (value sets only: strings have no order, so no tree is kept), and
for the pure-Python index:

    PYTHONPATH=build .venv/bin/python bench/w4_tree_share.py [--rounds 3]

Each system runs in a fresh interpreter of its own, one after another, for
every round; each prints k ops/s, the median over chunks of 1,000 operations.
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys
import time

import numpy as np

from common import make_ours, make_plain
from peers import PurePyIndex
from workloads.w4_churn import columns, operations, ours_apply, pure_python_apply

N = 1_000_000
OPERATIONS = 60_000
CHUNK = 1000
SYSTEMS = ["int groups", "string groups", "pure-Python"]


def throughput(apply, ops) -> float:
    rates = []
    for start in range(0, len(ops), CHUNK):
        part = ops[start:start + CHUNK]
        t0 = time.perf_counter()
        for op in part:
            apply(op)
        rates.append(len(part) / (time.perf_counter() - t0))
    return statistics.median(rates)


def as_string_groups(ops, cols):
    def group(v):
        return f"g{v}"
    cols = dict(cols, grp=[group(v) for v in cols["grp"]])
    ops = [(o[0], group(o[1])) if o[0] == "g" else (o[0], o[1], group(o[2])) if o[0] in ("a", "sg") else o
           for o in ops]
    return ops, cols


def ours(ops, cols) -> float:
    from Quillmarsh import Index, Indexable

    class Item(Indexable):
        pass

    objs = make_ours(Item, cols)
    index = Index()
    index.add_object_many(objs)
    return throughput(ours_apply(objs, index), ops)


def pure_python(ops, cols) -> float:
    objs = make_plain(cols)
    return throughput(pure_python_apply(objs, PurePyIndex(objs, ["grp", "cat"])), ops)


def run_one(system: str) -> None:
    r = np.random.default_rng(4)
    cats, cols = columns(r, N)
    ops = operations(r, cats, N, OPERATIONS)
    if system == "string groups":
        ops, cols = as_string_groups(ops, cols)
    rate = pure_python(ops, cols) if system == "pure-Python" else ours(ops, cols)
    print(f"{system:<14} {rate / 1e3:7.1f} k ops/s", flush=True)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--system", choices=SYSTEMS, help="run one system in this interpreter")
    a = ap.parse_args()
    if a.system:
        run_one(a.system)
        return
    for _ in range(a.rounds):
        for system in SYSTEMS:
            subprocess.run([sys.executable, __file__, "--system", system], check=True)


if __name__ == "__main__":
    main()
