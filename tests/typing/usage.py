"""Typed use of Quillmarsh, checked by `mypy --strict` against Quillmarsh.pyi.

This is a small job scheduler: jobs with owners and deadlines, selected by
keywords, query trees, dotted paths and views, from several threads. It also
runs (`python tests/typing/usage.py` with the module on the path), but its
purpose is the type check: `misuse` at the end holds calls that the stub must
reject, each silenced by an exact `type: ignore[code]`; under --strict an
ignore that is not needed is an error, so a stub that grows too permissive
fails the check.
"""

from __future__ import annotations

import threading
from collections.abc import Iterable, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import cast

import Quillmarsh
from Quillmarsh import FilteredIndex, Index, Indexable, PyQueryExpr as Q


class Owner(Indexable):
    name: str
    team: str


class Job(Indexable):
    name: str
    owner: Owner
    priority: int
    deadline: float
    state: str

    def __init__(self, name: str, owner: Owner, priority: int, deadline: float) -> None:
        self.name = name
        self.owner = owner
        self.priority = priority
        self.deadline = deadline
        self.state = "queued"


def jobs_of(objects: Iterable[Indexable]) -> list[Job]:
    """Narrows what an index returns to the class this program stores in it."""
    return [o for o in objects if isinstance(o, Job)]


def names(objects: Iterable[Indexable]) -> list[str]:
    return [job.name for job in jobs_of(objects)]


def due_before(jobs: Index | FilteredIndex, deadline: float, teams: Sequence[str]) -> FilteredIndex:
    query: Q = Q.and_(Q.lt("deadline", deadline), Q.in_("owner.team", teams), Q.ne("state", "done"))
    return jobs.reduced_query(query)


def build() -> tuple[Index, list[Job]]:
    ada = Owner(name="ada", team="infra")
    bo = Owner(name="bo", team="web")
    jobs = [Job(f"job-{n}", ada if n % 3 else bo, n % 4, 100.0 + 10 * n) for n in range(12)]
    index = Index()
    index.add_object_many(jobs)
    index.add_object(jobs[0])  # filing an object again changes nothing
    return index, jobs


def main() -> None:
    index, jobs = build()

    urgent: list[Indexable] = index.get_by_attribute(priority=[2, 3], state="queued")
    soon: FilteredIndex = due_before(index, 150.0, ["infra", "web"])
    soon_web: FilteredIndex = soon.reduced(priority=range(4)).reduced_query(Q.eq("owner.name", "bo"))
    print("urgent:", names(urgent))
    print("due before 150:", names(soon.collect()), "of which bo's:", names(soon_web.collect()))

    rebased: Index = soon.rebase()
    for job in jobs_of(rebased.get_by_attribute(priority=0)):
        job.state = "done"
    window = Q.bt("deadline", 100, 200.5)
    print("done:", names(index.reduced_query(Q.and_(window, Q.eq("state", "done"))).collect()))
    print("all but done:", names(index.reduced_query(Q.not_(Q.eq("state", "done"))).collect()))

    def count(team: str) -> int:
        return len(index.reduced_query(Q.or_(Q.eq("owner.team", team), Q.ge("priority", 3))).collect())

    with ThreadPoolExecutor(max_workers=2) as pool:
        per_team: list[int] = list(pool.map(count, ["infra", "web"]))
    print("per team:", per_team)

    lock = threading.Lock()
    with lock:
        index.reduce(state="queued")
        index.union_with(rebased)

    first = cast(Job, index.collect()[0])
    when: float = first.deadline
    owner_team: str = first.owner.team
    first.note = "checked"  # undeclared attributes can be assigned ...
    anything = first.note  # ... and read back as Any
    attrs: list[str] = dir(first)
    text: str = repr(Q.gt("priority", 1.5)) + repr(first)
    total: str = Quillmarsh.sum_as_string(2, 3)
    print(when, owner_team, anything, len(attrs) > 0, len(text) > 0, total)


def misuse(index: Index, job: Job, view: FilteredIndex) -> None:
    """Never called; every line must be rejected by the type checker."""
    Q.gt("deadline", "tomorrow")  # type: ignore[arg-type]
    Q.bt("deadline", None, 5)  # type: ignore[arg-type]
    Q.eq(5, "x")  # type: ignore[arg-type]
    Q.and_(Q.eq("a", 1), "b")  # type: ignore[arg-type]
    Q.not_(Q.eq("a", 1), Q.eq("b", 2))  # type: ignore[call-arg]
    index.add_object("job")  # type: ignore[arg-type]
    index.add_object_many(job)  # type: ignore[arg-type]
    index.get_by_attribute("state")  # type: ignore[call-arg]
    index.reduced_query(lambda j: True)  # type: ignore[arg-type]
    index.union_with(view)  # type: ignore[arg-type]
    view.reduced_query("state == done")  # type: ignore[arg-type]
    view.add_object(job)  # type: ignore[attr-defined]
    job.deadline = "soon"  # type: ignore[assignment]
    n: int = index.collect()  # type: ignore[assignment]
    Index(job)  # type: ignore[call-arg]

    class Special(Index):  # type: ignore[misc]
        pass

    Quillmarsh.sum_as_string("2", 3)  # type: ignore[arg-type]
    print(n)


if __name__ == "__main__":
    main()
