"""The systems our users pick instead, written the way a careful user would.

- PurePyIndex: dicts of value -> set of objects per attribute, and for ranges a
  sorted list of values beside the objects in the same order (bisect). Queries
  start from the smallest candidate set and filter the rest.
- sqlite3 `:memory:` with one index per column; rows carry the object's
  position, and results are mapped back to the objects.
- pandas: one DataFrame, boolean masks, positions mapped to an object array.
- ducks Dex / FrozenDex and littletable Table with an index per attribute.
"""

from __future__ import annotations

import numbers
import sqlite3
from bisect import bisect_left, bisect_right
from collections import defaultdict
from typing import Any, Iterable

import numpy as np

EMPTY: frozenset = frozenset()


class PurePyIndex:
    def __init__(self, objs: Iterable[Any], eq_attrs: Iterable[str] = (), range_attrs: Iterable[str] = ()):
        objs = list(objs)
        self.eq: dict[str, defaultdict] = {}
        for a in eq_attrs:
            d: defaultdict = defaultdict(set)
            for o in objs:
                d[getattr(o, a)].add(o)
            self.eq[a] = d
        self.sorted: dict[str, tuple[list, list]] = {}
        for a in range_attrs:
            pairs = sorted(((getattr(o, a), i) for i, o in enumerate(objs)))
            self.sorted[a] = ([p[0] for p in pairs], [objs[p[1]] for p in pairs])

    # -- equality
    def get(self, **kw: Any) -> list:
        eq = self.eq
        if len(kw) == 1:
            ((a, v),) = kw.items()
            return list(eq[a].get(v, EMPTY))
        sets = sorted((eq[a].get(v, EMPTY) for a, v in kw.items()), key=len)
        if not sets[0]:
            return []
        return list(sets[0].intersection(*sets[1:]))

    # -- ranges (inclusive bounds)
    def range(self, attr: str, lo: Any, hi: Any) -> list:
        vs, os_ = self.sorted[attr]
        return os_[bisect_left(vs, lo):bisect_right(vs, hi)]

    def query(self, eq: dict[str, Any] | None = None, ranges: dict[str, tuple[Any, Any]] | None = None) -> list:
        """AND of equalities and inclusive ranges, smallest candidate set first."""
        eq = eq or {}
        ranges = ranges or {}
        sets = [(len(s), "eq", a, s) for a, v in eq.items() for s in [self.eq[a].get(v, EMPTY)]]
        spans = []
        for a, (lo, hi) in ranges.items():
            vs, os_ = self.sorted[a]
            i, j = bisect_left(vs, lo), bisect_right(vs, hi)
            spans.append((j - i, "range", a, (os_, i, j)))
        plan = sorted(sets + spans, key=lambda t: t[0])
        if not plan or plan[0][0] == 0:
            return []
        _, kind, attr, payload = plan[0]
        rest_sets = [p[3] for p in plan[1:] if p[1] == "eq"]
        rest_ranges = [(p[2], ranges[p[2]]) for p in plan[1:] if p[1] == "range"]
        if kind == "eq":
            cand = payload.intersection(*rest_sets) if rest_sets else payload
        else:
            os_, i, j = payload
            cand = os_[i:j]
            for s in rest_sets:
                cand = [o for o in cand if o in s]
        for a, (lo, hi) in rest_ranges:
            cand = [o for o in cand if lo <= getattr(o, a) <= hi]
        return list(cand)

    # -- maintenance by hand
    def move(self, o: Any, attr: str, old: Any, new: Any) -> None:
        d = self.eq[attr]
        s = d[old]
        s.discard(o)
        if not s:
            del d[old]
        d[new].add(o)


# --------------------------------------------------------------------------- sqlite


def _sql_type(values) -> str:
    first = next(iter(values), None)
    if isinstance(first, numbers.Integral):
        return "INTEGER"
    if isinstance(first, numbers.Real):
        return "REAL"
    return "TEXT" if isinstance(first, str) else ""


# A second sqlite3 setup, shown beside the one the targets name: SQLite uses one
# index per table in a query, so a user who knows a query's shape makes one
# index over all of its columns, equalities first.
SQLITE_SHAPED = "sqlite3, index per query shape"


def sqlite_table(name: str, columns: dict[str, list], *, conn: sqlite3.Connection | None = None,
                 index: Iterable[str] | None = None, composite: Iterable[tuple[str, ...]] = ()) -> sqlite3.Connection:
    """A table `name` with `pos INTEGER PRIMARY KEY` (the object's position in
    its list) and the given columns, one index per column of `index` (every
    column by default) and one per column tuple of `composite`. Each column is
    declared with the type of its first value, as a user would: a join of an
    untyped column against an INTEGER key cannot use the column's index."""
    conn = conn or sqlite3.connect(":memory:", check_same_thread=False)
    cols = list(columns)
    decls = ", ".join(f"{c} {_sql_type(columns[c])}" for c in cols)
    conn.execute(f"CREATE TABLE {name} (pos INTEGER PRIMARY KEY, {decls})")
    n = len(next(iter(columns.values())))
    marks = ", ".join("?" * (len(cols) + 1))
    conn.executemany(f"INSERT INTO {name} VALUES ({marks})", zip(range(n), *columns.values()))
    for c in (cols if index is None else index):
        conn.execute(f"CREATE INDEX {name}_{c} ON {name}({c})")
    for shape in composite:
        conn.execute(f"CREATE INDEX {name}_{'_'.join(shape)} ON {name}({', '.join(shape)})")
    conn.execute("ANALYZE")  # statistics, so the planner picks the selective index
    conn.commit()
    return conn


# --------------------------------------------------------------------------- pandas


def pandas_frame(columns: dict[str, Any], categorical: Iterable[str] = ()):
    import pandas as pd

    data = {}
    cats = set(categorical)
    for c, v in columns.items():
        data[c] = pd.Categorical(v) if c in cats else np.asarray(v)
    return pd.DataFrame(data)


# --------------------------------------------------------------------------- availability


def have(module: str) -> bool:
    try:
        __import__(module)
        return True
    except Exception:
        return False
