"""Tables, target checks, chart and raw JSON from the result rows."""

from __future__ import annotations

import json
import math
from collections import OrderedDict
from pathlib import Path
from typing import Any

from common import OURS, fmt_time


def is_ours(system: str) -> bool:
    return system.startswith(OURS)


def fmt_value(v: float | None, unit: str) -> str:
    if v is None:
        return "-"
    if unit == "s":
        return fmt_time(v)
    if unit == "ops/s":
        if v < 1e3:
            return f"{v:.0f} /s"
        return f"{v / 1e3:.1f} k/s" if v < 1e6 else f"{v / 1e6:.2f} M/s"
    if unit == "B":
        return f"{v / 2**20:.1f} MiB" if v >= 2**20 else f"{v:.0f} B"
    if unit == "B/obj":
        return f"{v:.0f} B"
    if unit == "x":
        return f"{v:.2f}×"
    return f"{v:.3g} {unit}"


def groups(rows: list[dict]) -> "OrderedDict[tuple, list[dict]]":
    out: OrderedDict = OrderedDict()
    for r in rows:
        out.setdefault((r["workload"], r["case"], r["n"]), []).append(r)
    return out


def primary(group: list[dict]) -> dict | None:
    for r in group:
        if is_ours(r["system"]) and r["value"] is not None:
            return r
    return None


def ratio(ours: dict | None, other: dict) -> float | None:
    """ours ÷ other, of the medians (for times below 1 means ours is faster;
    for throughputs above 1 means ours does more)."""
    if ours is None or other["value"] in (None, 0) or ours["value"] is None:
        return None
    return ours["value"] / other["value"]


def cell(r: dict | None, ours: dict | None) -> str:
    if r is None:
        return ""
    if r["status"] == "n/a":
        return "n/a"
    text = fmt_value(r["value"], r["unit"])
    if r["status"] != "ok":
        text += f" **{r['status']}**"
    if ours is not None and r is not ours and not is_ours(r["system"]) and r["unit"] == ours["unit"]:
        q = ratio(ours, r)
        if q is not None:
            text += f" ({q:.3g})"
    return text


def workload_tables(rows: list[dict]) -> str:
    lines = []
    by_workload: OrderedDict = OrderedDict()
    for key, g in groups(rows).items():
        by_workload.setdefault(key[0], []).append((key, g))
    for wl, gs in by_workload.items():
        systems: list[str] = []
        for _, g in gs:
            for r in g:
                if r["system"] not in systems:
                    systems.append(r["system"])
        lines.append(f"### {wl}\n")
        lines.append("| case | N | " + " | ".join(systems) + " |")
        lines.append("|---|---:|" + "---:|" * len(systems))
        for (w, case, n), g in gs:
            ours = primary(g)
            by_sys = {r["system"]: r for r in g}
            lines.append(f"| {case} | {n:,} | " + " | ".join(cell(by_sys.get(s), ours) for s in systems) + " |")
        notes = sorted({r["note"] for _, g in gs for r in g if r.get("note")})
        for note in notes:
            lines.append(f"\n- {note}")
        lines.append("")
    return "\n".join(lines)


def targets_table(targets: list[dict]) -> str:
    lines = ["| workload | target | measured | met |", "|---|---|---|---|"]
    for t in targets:
        met = {True: "yes", False: "**no**", None: "-"}[t["met"]]
        lines.append(f"| {t['workload']} | {t['target']} | {t['measured']} | {met} |")
    return "\n".join(lines)


def markdown(meta: dict, rows: list[dict], targets: list[dict]) -> str:
    head = [
        f"# Quillmarsh side-by-side benchmark ({'quick' if meta['quick'] else 'full'} run)",
        "",
        f"Command: `{meta['command']}`  ",
        f"Date: {meta['date']}; Python {meta['python']}; {meta['machine']}; commit {meta['commit']}; "
        f"workloads: {', '.join(meta['workloads'])}.",
        "",
        "Each cell is the median (seconds per call unless stated; throughputs in operations per second; "
        "memory in bytes) and, in parentheses, **ours ÷ that system** for the same row: for times below 1 "
        "means Quillmarsh is faster, for throughputs above 1 means Quillmarsh does more. The ratio is taken "
        "against the first Quillmarsh column of the row (other Quillmarsh columns and rows in other units carry no ratio). Every system answered the same generated data and "
        "was checked against a ground truth; a system that returned other objects is marked **wrong answer**.",
        "",
        "## Targets",
        "",
        targets_table(targets),
        "",
        "## Results",
        "",
        workload_tables(rows),
    ]
    if meta.get("notes"):
        head += ["## Notes", ""] + [f"- {n}" for n in meta["notes"]] + [""]
    return "\n".join(head)


def chart(rows: list[dict], path: Path, title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    by_wl: OrderedDict = OrderedDict()
    for r in rows:
        if r["value"] is not None and r["status"] != "n/a":
            by_wl.setdefault(r["workload"], []).append(r)
    if not by_wl:
        return
    k = len(by_wl)
    fig, axes = plt.subplots(k, 1, figsize=(15, 3.6 * k), squeeze=False)
    cmap = plt.get_cmap("tab20")
    all_systems: list[str] = []
    for rs in by_wl.values():
        for r in rs:
            if r["system"] not in all_systems:
                all_systems.append(r["system"])
    colour = {s: cmap(i % 20) for i, s in enumerate(all_systems)}
    for ax, (wl, rs) in zip(axes[:, 0], by_wl.items()):
        cases: list[tuple] = []
        for r in rs:
            if (r["case"], r["n"]) not in cases:
                cases.append((r["case"], r["n"]))
        systems = [s for s in all_systems if any(r["system"] == s for r in rs)]
        width = 0.8 / max(1, len(systems))
        units = sorted({r["unit"] for r in rs})
        for j, s in enumerate(systems):
            xs, ys, hatch = [], [], []
            for i, c in enumerate(cases):
                for r in rs:
                    if r["system"] == s and (r["case"], r["n"]) == c:
                        xs.append(i + j * width)
                        ys.append(r["value"])
                        hatch.append("//" if r["status"] != "ok" else "")
            bars = ax.bar(xs, ys, width, label=s, color=colour[s])
            for b, h in zip(bars, hatch):
                b.set_hatch(h)
        ax.set_xticks([i + 0.4 - width / 2 for i in range(len(cases))])
        ax.set_xticklabels([f"{c}\nN={n:,}" for c, n in cases], fontsize=7)
        if all(v > 0 for r in rs for v in [r["value"]]):
            ax.set_yscale("log")
        ax.set_ylabel(", ".join(units))
        ax.set_title(f"{wl} (hatched: wrong answer)", fontsize=9)
        ax.legend(fontsize=7, ncol=4)
    fig.suptitle(title)
    fig.tight_layout(rect=(0, 0, 1, 0.985))
    fig.savefig(path, dpi=90)
    plt.close(fig)


def write_all(out_dir: Path, stem: str, meta: dict, rows: list[dict], targets: list[dict]) -> str:
    out_dir.mkdir(parents=True, exist_ok=True)
    text = markdown(meta, rows, targets)
    (out_dir / f"{stem}.md").write_text(text)
    (out_dir / f"{stem}.json").write_text(json.dumps({"meta": meta, "rows": rows, "targets": targets}, indent=1,
                                                     default=_json_default))
    chart(rows, out_dir / f"chart{stem[len('results'):]}.png",
          f"Quillmarsh vs peers ({'quick' if meta['quick'] else 'full'}); lower is better for times")
    return text


def _json_default(o: Any) -> Any:
    if isinstance(o, float) and math.isnan(o):
        return None
    return str(o)
