"""Side-by-side benchmark of Quillmarsh against what its users use instead.

    PYTHONPATH=build .venv/bin/python bench/run.py            # full sizes (make bench)
    PYTHONPATH=build .venv/bin/python bench/run.py --quick    # small sizes, under 2 minutes (make bench-quick)
    ... bench/run.py --only W1,W3                             # some workloads; merged into the saved results

Each workload runs in a fresh interpreter of its own, and within it every
system runs in that one process on the same seeded data: a workload that
creates and drops millions of objects leaves the allocators in a state that
slows the next workload's systems, unevenly (--same-process runs them all in
this one, as before). Checks that every system returns the same objects,
prints medians and ratios (ours ÷ peer), and writes
bench/results/results[-quick].md, .json and chart[-quick].png.
Benchmarks measure; nothing here is a test and nothing asserts a timing.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import importlib
import importlib.util
import json
import os
import platform
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from common import Context, trim  # noqa: E402
import report  # noqa: E402

# Build and memory first: later workloads move the process-wide object id counter on.
ORDER = ["W6", "W1", "W2", "W3", "W4", "W5", "W7"]
MODULES = {
    "W1": "workloads.w1_published",
    "W2": "workloads.w2_equality",
    "W3": "workloads.w3_ranges",
    "W4": "workloads.w4_churn",
    "W5": "workloads.w5_nested",
    "W6": "workloads.w6_build_memory",
    "W7": "workloads.w7_parallel",
}


def git_commit() -> str:
    try:
        out = subprocess.run(["git", "-C", str(HERE.parent), "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True, timeout=10)
        dirty = subprocess.run(["git", "-C", str(HERE.parent), "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
        return out.stdout.strip() + ("+dirty src" if dirty else "")
    except Exception:
        return "unknown"


def run_here(workload: str, ctx: Context) -> tuple[list[dict], list[dict], list[str]]:
    mod = importlib.import_module(MODULES[workload])
    print(f"== {workload}: {mod.__doc__.strip().splitlines()[0]}", flush=True)
    first_note = len(ctx.notes)
    got = mod.run(ctx)
    trim()
    return got, mod.targets(got), ctx.notes[first_note:]


def run_in_child(workload: str, quick: bool) -> tuple[list[dict], list[dict], list[str]]:
    """Runs one workload in a fresh interpreter; its log goes straight to ours."""
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "rows.json"
        cmd = [sys.executable, str(Path(__file__).resolve()), "--only", workload, "--child-out", str(out)]
        if quick:
            cmd.append("--quick")
        subprocess.run(cmd, check=True)
        got = json.loads(out.read_text())
    return got["rows"], got["targets"], got["notes"]


def merged_steps(earlier: dict, step: dict) -> list[dict]:
    """The runs whose rows a merged result holds, oldest first: the earlier
    result's runs and `step`, less any run whose workloads later runs have
    all replaced. A result written before runs were recorded counts as one
    run of all its workloads."""
    steps = earlier.get("steps") or [
        {"command": earlier["command"], "commit": earlier["commit"], "workloads": earlier["workloads"]}]
    steps = steps + [step]
    kept = []
    for i, s in enumerate(steps):
        replaced_later = {w for later in steps[i + 1:] for w in later["workloads"]}
        if not set(s["workloads"]) <= replaced_later:
            kept.append(s)
    return kept


def command_of(steps: list[dict]) -> str:
    """The commands of `steps` as one line; the rows kept may come from older
    commits than the last run's, whose commit the report names itself."""
    parts = [f"{s['command']}` at {s['commit']}" for s in steps[:-1]] + [steps[-1]["command"]]
    return ", then, replacing its workloads' rows, `".join(parts)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small sizes; finishes in under 2 minutes")
    ap.add_argument("--only", default="", help="comma-separated workloads, e.g. W1,W3")
    ap.add_argument("--out", default=str(HERE / "results"), help="directory for results")
    ap.add_argument("--no-write", action="store_true", help="print only")
    ap.add_argument("--same-process", action="store_true", help="run every workload in this process")
    ap.add_argument("--child-out", default="", help=argparse.SUPPRESS)  # one workload, rows written here as JSON
    args = ap.parse_args(argv)

    try:
        import Quillmarsh  # noqa: F401
    except ImportError as e:
        print(f"cannot import Quillmarsh ({e}); build it (make build) and run with PYTHONPATH=build", file=sys.stderr)
        return 2
    missing = [m for m in ("ducks", "littletable", "pandas", "matplotlib") if importlib.util.find_spec(m) is None]
    notes = []
    if missing:
        notes.append(f"not installed, so not measured: {', '.join(missing)} (pip install -r bench/requirements.txt; "
                     "ducks: pip install --no-deps -r bench/requirements-nodeps.txt)")
        print("warning:", notes[-1], file=sys.stderr)

    for m in ("pandas", "ducks", "littletable"):  # imported up front, so no import lands in a measurement
        if m not in missing:
            importlib.import_module(m)

    wanted = [w.strip().upper() for w in args.only.split(",") if w.strip()] or ORDER
    unknown = [w for w in wanted if w not in MODULES]
    if unknown:
        ap.error(f"unknown workloads: {', '.join(unknown)}")
    wanted = [w for w in ORDER if w in wanted]
    ran = list(wanted)

    # As timeit does: no cyclic collections inside timed regions; trim() collects between systems.
    gc.disable()
    notes.append("the cyclic garbage collector is disabled while timing (as timeit does) and run between systems")
    if not (args.same_process or args.child_out):
        notes.append("each workload ran in a fresh interpreter; the systems of one workload share it")
    ctx = Context(quick=args.quick, log=lambda s: print(s, flush=True), notes=notes)
    rows: list[dict] = []
    targets: list[dict] = []
    started = time.perf_counter()
    load_start = os.getloadavg()[0]
    for w in wanted:
        t0 = time.perf_counter()
        if args.same_process or args.child_out:
            got_rows, got_targets, got_notes = run_here(w, ctx)
        else:
            got_rows, got_targets, got_notes = run_in_child(w, args.quick)
        if args.child_out:
            Path(args.child_out).write_text(json.dumps({"rows": got_rows, "targets": got_targets, "notes": got_notes}))
            return 0
        rows += got_rows
        targets += got_targets
        notes += [n for n in got_notes if n not in notes]
        print(f"== {w} done in {time.perf_counter() - t0:.1f} s", flush=True)

    stem = "results-quick" if args.quick else "results"
    out_dir = Path(args.out)
    saved = out_dir / f"{stem}.json"
    merged_from = None
    if args.only and saved.exists() and not args.no_write:
        old = merged_from = json.loads(saved.read_text())
        rows = [r for r in old["rows"] if r["workload"] not in wanted] + rows
        targets = [t for t in old["targets"] if t["workload"] not in wanted] + targets
        order = {w: i for i, w in enumerate(ORDER)}
        rows.sort(key=lambda r: order.get(r["workload"], 99))
        targets.sort(key=lambda t: order.get(t["workload"], 99))
        wanted = sorted({r["workload"] for r in rows}, key=lambda w: order.get(w, 99))
        notes = sorted(set(old["meta"].get("notes", [])) | set(notes))
    cmd = "make bench-quick" if args.quick else "make bench"
    if args.only:
        cmd = f"PYTHONPATH=build .venv/bin/python bench/run.py{' --quick' if args.quick else ''} --only {args.only}"
    steps = [{"command": cmd, "commit": git_commit(), "workloads": ran}]
    if merged_from is not None:
        steps = merged_steps(merged_from["meta"], steps[0])
    meta = {
        "quick": args.quick,
        "command": command_of(steps),
        "steps": steps,
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "python": platform.python_version(),
        "machine": f"{platform.machine()}, {os.cpu_count()} CPUs",
        "commit": git_commit(),
        "workloads": wanted,
        "seconds": round(time.perf_counter() - started, 1),
        "load average": [round(load_start, 2), round(os.getloadavg()[0], 2)],
        "notes": notes + ctx.notes[len(notes):],
    }
    meta["notes"].append(f"1-minute load average {meta['load average'][0]} at the start and "
                         f"{meta['load average'][1]} at the end of the run of {', '.join(ran)} on "
                         f"{os.cpu_count()} CPUs: other processes that share the machine show up as noise in every "
                         "figure")
    if args.no_write:
        text = report.markdown(meta, rows, targets)
    else:
        text = report.write_all(out_dir, stem, meta, rows, targets)
    print()
    print(text)
    print(f"total {meta['seconds']} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
