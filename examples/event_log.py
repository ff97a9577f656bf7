"""An in-memory event log: select events by time window, tag, level and latency.

A service writes events; an on-call engineer looks at an incident window,
narrows it down, acknowledges what was handled and re-tags what turned out to
be part of the incident. Every assignment moves the event in the index at
once, so the next question sees the new state.

Run with the module on the path:  PYTHONPATH=build python examples/event_log.py
"""

import random

from Quillmarsh import Index, Indexable, PyQueryExpr as Q

START = 1_700_000_000  # seconds since the epoch of the first event
TAGS = ["auth", "db", "cache", "deploy", "billing"]
SERVICES = ["api", "worker", "web"]


class Event(Indexable):
    """One log record. Attributes are given as keywords, as for any Indexable."""

    ts: int
    service: str
    level: str
    tag: str
    latency_ms: float
    status: str


def make_events(count, seed=7):
    """A deterministic stream: one event every 5 seconds, with a burst of slow
    database errors between minute 40 and minute 45."""
    rng = random.Random(seed)
    events = []
    for n in range(count):
        ts = START + 5 * n
        in_burst = 40 * 60 <= ts - START < 45 * 60
        tag = "db" if in_burst and rng.random() < 0.6 else rng.choice(TAGS)
        level = "error" if (in_burst and tag == "db") or rng.random() < 0.03 else rng.choice(["info", "info", "warning"])
        latency = rng.uniform(800, 2500) if in_burst and tag == "db" else rng.uniform(5, 300)
        events.append(
            Event(ts=ts, service=rng.choice(SERVICES), level=level, tag=tag, latency_ms=round(latency, 1), status="new")
        )
    return events


def clock(ts):
    """Minutes and seconds since the start of the log, for printing."""
    return f"{(ts - START) // 60:02d}:{(ts - START) % 60:02d}"


def summary(events, limit=4):
    shown = ", ".join(f"{clock(e.ts)} {e.service}/{e.tag}/{e.level}" for e in events[:limit])
    more = f", ... (+{len(events) - limit})" if len(events) > limit else ""
    return f"{len(events):3d} events  [{shown}{more}]"


def main():
    events = make_events(1440)  # two hours
    log = Index()
    log.add_object_many(events)
    print(f"{len(log.collect())} events indexed, {clock(events[0].ts)} to {clock(events[-1].ts)}\n")

    # Keyword lookups: a list means "any of these"; every keyword must match.
    print("errors tagged db or auth:      ", summary(log.get_by_attribute(level="error", tag=["db", "auth"])))
    print("warnings from api or worker:   ", summary(log.get_by_attribute(level="warning", service=("api", "worker"))))

    # Time ranges: bt includes both ends; ge/lt give half-open windows.
    window = Q.and_(Q.ge("ts", START + 40 * 60), Q.lt("ts", START + 50 * 60))
    incident = log.reduced_query(window)
    print("events between 40:00 and 50:00:", summary(incident.collect()))
    last_minute = log.reduced_query(Q.bt("ts", events[-1].ts - 55, events[-1].ts))
    print("the last minute:               ", summary(last_minute.collect()))

    # A view narrows further without touching the log; each step is a new view.
    slow_db = incident.reduced(tag="db").reduced_query(Q.gt("latency_ms", 1000))
    print("  ... tag db, slower than 1 s: ", summary(slow_db.collect()))
    other_errors = incident.reduced_query(Q.and_(Q.eq("level", "error"), Q.ne("tag", "db")))
    print("  ... errors not tagged db:    ", summary(other_errors.collect()))

    # Reassignment: acknowledge the slow database errors, re-tag the others.
    for event in slow_db.collect():
        event.status = "acked"
    for event in other_errors.collect():
        event.tag = "incident-1234"
    print("\nafter acknowledging and re-tagging:")
    print("  acked in the whole log:      ", summary(log.get_by_attribute(status="acked")))
    print("  tagged incident-1234:        ", summary(log.get_by_attribute(tag="incident-1234")))
    print("  still new in the window:     ", summary(incident.reduced(status="new", level="error").collect()))
    # The view's selection is fixed, but its conditions see current values:
    print("  window view, tag db now:     ", summary(incident.reduced(tag="db").collect()))

    # A standalone index of the window, e.g. to hand to a report.
    report = incident.rebase()
    by_level = {level: len(report.get_by_attribute(level=level)) for level in ("info", "warning", "error")}
    print(f"\nrebased incident index: {len(report.collect())} events, by level {by_level}")
    late_warning = report.reduced_query(Q.ge("ts", START + 45 * 60)).reduced(level="warning").collect()[0]
    late_warning.level = "info"  # an assignment reaches the log and the report alike
    print("after downgrading one event:   ", len(report.get_by_attribute(level="info")), "info in the report,",
          len(log.reduced_query(Q.and_(window, Q.eq("level", "info"))).collect()), "info in the log window")


if __name__ == "__main__":
    main()
