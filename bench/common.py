"""Shared pieces of the side-by-side benchmark: timing, memory, data, result rows.

Every workload module builds its data from a seeded generator, runs each
system on the same data, checks that every system returns the same objects
(compared as sets of object keys against a ground truth computed with numpy),
and returns a list of result rows (plain dicts) that run.py turns into tables.
"""

from __future__ import annotations

import ctypes
import gc
import os
import statistics
import time
import tracemalloc
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Sequence

import numpy as np

OURS = "Quillmarsh"
perf = time.perf_counter


# --------------------------------------------------------------------------- rows


@dataclass
class Context:
    """What run.py hands to every workload."""

    quick: bool
    seed: int = 20240607
    log: Callable[[str], None] = print
    notes: list[str] = field(default_factory=list)


def row(workload: str, case: str, system: str, n: int, value: float | None, *, unit: str = "s",
        better: str = "lower", status: str = "ok", calls: int = 0, note: str = "", **extra: Any) -> dict:
    """One measurement. `value` is a median (seconds per call, or a throughput,
    or bytes); `better` says which direction wins; `status` is "ok",
    "wrong answer" (the system returned other objects than the truth) or
    "n/a" (the system cannot run this case)."""
    r = {"workload": workload, "case": case, "system": system, "n": n, "value": value, "unit": unit,
         "better": better, "status": status, "calls": calls, "note": note}
    r.update(extra)
    return r


# --------------------------------------------------------------------------- timing


def time_calls(fn: Callable[[Any], Any], args: Sequence[Any], *, reps: int = 5, budget: float = 2.0,
               min_calls: int = 2, min_time: float = 0.25) -> tuple[float, int]:
    """Median seconds per call of fn(arg) over `args`.

    When a whole pass over `args` fits the budget `reps` times, each repetition
    is one pass and the per-call time of a pass is its total over len(args):
    the result is the median over passes (this keeps timer overhead out of
    sub-microsecond calls). Passes go on until `min_time` is spent as well:
    five passes of sub-microsecond calls last well under a millisecond, and
    one busy moment of the machine moved a whole system's median by 15%
    between runs. Slower systems are timed call by call, cycling
    through `args` until the budget is spent (at least `min_calls` calls, the
    first, calibrating call included), and
    the result is the median single-call time. Returns (median, calls timed).
    """
    n = len(args)
    t0 = perf()
    fn(args[0])
    first = perf() - t0
    if first * n * reps <= budget:
        passes = []
        spent = 0.0
        while len(passes) < reps or spent < min(min_time, budget):
            t0 = perf()
            for a in args:
                fn(a)
            dt = perf() - t0
            passes.append(dt / n)
            spent += dt
        return statistics.median(passes), n * len(passes)
    times = [first]  # a slow call is a sample too
    spent = first
    i = 1
    while (spent < budget or len(times) < min_calls) and len(times) < n * reps:
        a = args[i % n]
        t0 = perf()
        fn(a)
        dt = perf() - t0
        times.append(dt)
        spent += dt
        i += 1
    return statistics.median(times), len(times)


def time_once(fn: Callable[[], Any]) -> tuple[float, Any]:
    t0 = perf()
    out = fn()
    return perf() - t0, out


# --------------------------------------------------------------------------- memory

try:
    _LIBC = ctypes.CDLL("libc.so.6")
except OSError:  # pragma: no cover - not glibc
    _LIBC = None


def trim() -> None:
    """Collects garbage and hands free heap pages back to the system, so that
    the next RSS delta starts from a settled baseline."""
    gc.collect()
    if _LIBC is not None:
        _LIBC.malloc_trim(0)


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class MemoryDelta:
    """RSS and (optionally) tracemalloc growth across a block.

    tracemalloc only sees the Python allocators (and numpy, which reports its
    buffers); native heaps (C++ new/malloc, SQLite's allocator) are visible
    only in the RSS delta."""

    def __init__(self, traced: bool = False):
        self.traced = traced
        self.rss = 0
        self.traced_bytes: int | None = None

    def __enter__(self) -> "MemoryDelta":
        trim()
        if self.traced:
            tracemalloc.start()
            self._t0 = tracemalloc.get_traced_memory()[0]
        self._r0 = rss()
        return self

    def __exit__(self, *exc: Any) -> None:
        gc.collect()
        self.rss = rss() - self._r0
        if self.traced:
            self.traced_bytes = tracemalloc.get_traced_memory()[0] - self._t0
            tracemalloc.stop()


# --------------------------------------------------------------------------- data


def rng(ctx: Context, salt: int) -> np.random.Generator:
    return np.random.default_rng(ctx.seed + salt)


def pool(prefix: str, k: int) -> list[str]:
    """k distinct strings, each one object shared by every row that uses it."""
    return [f"{prefix}{i}" for i in range(k)]


def pick(strings: list[str], codes: np.ndarray) -> list[str]:
    """The strings at `codes`, as Python list items sharing the pool objects."""
    return [strings[c] for c in codes.tolist()]


class Plain:
    """What a user of the pure-Python index, ducks or littletable holds: an
    ordinary object with its attributes in __dict__."""

    def __init__(self, **kw: Any) -> None:
        self.__dict__.update(kw)


def make_plain(columns: dict[str, list]) -> list[Plain]:
    names = list(columns)
    out = []
    new = Plain.__new__
    for values in zip(*columns.values()):
        o = new(Plain)
        o.__dict__.update(zip(names, values))
        out.append(o)
    return out


def make_ours(cls: type, columns: dict[str, list]) -> list:
    names = list(columns)
    return [cls(**dict(zip(names, values))) for values in zip(*columns.values())]


def plain_and_ours(columns: dict[str, list]) -> tuple[list[Plain], list]:
    """The same rows twice: as plain objects for the peers and as Indexables (a fresh class) for us."""
    from Quillmarsh import Indexable

    class Item(Indexable):
        pass

    return make_plain(columns), make_ours(Item, columns)


def object_array(objs: list) -> np.ndarray:
    arr = np.empty(len(objs), dtype=object)
    arr[:] = objs
    return arr


# --------------------------------------------------------------------------- checks


def keys_of(result: Iterable[Any], key: str = "k") -> frozenset:
    return frozenset(getattr(o, key) for o in result)


def check_answers(fn: Callable[[Any], Any], args: Sequence[Any], truth: Sequence[frozenset],
                  key: str = "k") -> bool:
    """True when fn(arg) returns exactly the objects of the truth for every arg
    (no object twice, none missing, none extra)."""
    for a, t in zip(args, truth):
        out = fn(a)
        out = list(out)
        ks = keys_of(out, key)
        if ks != t or len(out) != len(t):
            return False
    return True


def sqlite_rows_to_objects(rows: Iterable[tuple], objs: list) -> list:
    return [objs[r[0]] for r in rows]


# --------------------------------------------------------------------------- one workload, many systems

Factory = Callable[[], "tuple[Any, dict[str, Callable[[Any], Any] | None]]"]


def bench_queries(ctx: Context, workload: str, n: int, systems: list[tuple[str, Factory]],
                  cases: dict[str, tuple[Sequence[Any], Sequence[frozenset]]], *, reps: int = 5,
                  budget: float = 2.0, check: int = 5, key: str = "k", n_of_case: dict[str, int] | None = None,
                  build_case: str | None = "build") -> list[dict]:
    """Builds each system in turn, checks its answers, times every case, frees it.

    `systems`: (name, factory); a factory builds the system and returns
    (handle, {case: fn(arg) -> list of objects, or None when the system cannot
    answer that case}). `cases`: {case: (args, truths)}; the truths of the
    first `check` args are compared with the system's answers before timing.
    """
    rows = []
    for name, factory in systems:
        trim()
        try:
            t_build, (handle, fns) = time_once(factory)
        except Exception as e:  # a peer that cannot build is reported, not fatal
            ctx.log(f"  {workload} {name}: build failed: {e!r}")
            for case in cases:
                rows.append(row(workload, case, name, n, None, status="n/a", note=f"build failed: {e!r}"[:120]))
            continue
        if build_case:
            rows.append(row(workload, build_case, name, n, t_build, calls=1))
        for case, (args, truths) in cases.items():
            case_n = (n_of_case or {}).get(case, n)
            fn = fns.get(case)
            if fn is None:
                rows.append(row(workload, case, name, case_n, None, status="n/a"))
                continue
            t0 = perf()
            ok = check_answers(fn, args[:1], truths[:1], key)
            checked_in = perf() - t0
            if checked_in < 0.2:  # slow systems are checked on one query only
                ok = ok and check_answers(fn, args[1:check], truths[1:check], key)
            if ctx.quick and checked_in > budget:
                # A quick run takes the checked call, which alone spent the budget, as its one sample.
                med, calls = checked_in, 1
            else:
                med, calls = time_calls(fn, args, reps=reps, budget=budget, min_time=0.05 if ctx.quick else 0.25)
            rows.append(row(workload, case, name, case_n, med, calls=calls, status="ok" if ok else "wrong answer"))
            ctx.log(f"  {workload} {case:<28} {name:<26} {fmt_time(med):>10}  {'' if ok else 'WRONG ANSWER'}")
        del handle, fns
        trim()
    return rows


def fmt_time(s: float | None) -> str:
    if s is None:
        return "-"
    if s < 1e-6:
        return f"{s * 1e9:.0f} ns"
    if s < 1e-3:
        return f"{s * 1e6:.1f} µs"
    if s < 1:
        return f"{s * 1e3:.2f} ms"
    return f"{s:.2f} s"


# --------------------------------------------------------------------------- targets


def find(rows: list[dict], case: str, system: str, n: int | None = None) -> dict | None:
    for r in rows:
        if r["case"] == case and r["system"] == system and (n is None or r["n"] == n):
            return r
    return None


def target(workload: str, text: str, measured: str, met: bool | None) -> dict:
    return {"workload": workload, "target": text, "measured": measured, "met": met}


def below_floor_note(t: dict, peer: dict | None, factor: float, floor: dict | None, floor_does: str) -> dict:
    """Marks a missed target whose required time is below a floor's, the
    least that any system answering the case does (`floor_does` says what)."""
    if t["met"] is not False or not peer or not peer["value"] or not floor or not floor["value"]:
        return t
    needed = peer["value"] / factor
    if needed < floor["value"]:
        t["measured"] += f"; needs {fmt_time(needed)}, below {floor_does} ({fmt_time(floor['value'])})"
    return t


def speedup_target(workload: str, rows: list[dict], case: str, peer: str, factor: float, *,
                   ours: str = OURS, n: int | None = None, label: str | None = None) -> dict:
    """ours at least `factor` times faster than `peer` (ratio of medians)."""
    o, p = find(rows, case, ours, n), find(rows, case, peer, n)
    text = f"{label or case}: ≥{factor:g}× faster than {peer}"
    if o is None or p is None or o["value"] is None or p["value"] is None or p["status"] == "n/a":
        return target(workload, text, "not measured", None)
    s = p["value"] / o["value"]
    wrong = "" if p["status"] == "ok" else f" ({peer}: {p['status']})"
    return target(workload, text, f"{s:.2f}× ({fmt_time(o['value'])} vs {fmt_time(p['value'])}){wrong}", s >= factor)
