"""Shared checks that an index files objects under exactly their current values."""

import operator

from Quillmarsh import PyQueryExpr as Q


def key_of(value):
    """The identity a value is matched by: its hash, 0 when unhashable."""
    try:
        return hash(value)
    except TypeError:
        return 0


def is_ordered(value):
    return type(value) in (int, float)


# Range conditions a check can apply at each threshold: query constructor and the
# comparison a value must pass.
RANGES = {
    "ge": (lambda a, t: Q.ge(a, t), operator.ge),
    "le": (lambda a, t: Q.le(a, t), operator.le),
    "lt": (lambda a, t: Q.lt(a, t), operator.lt),
    "bt": (lambda a, t: Q.bt(a, t, t), operator.eq),
}


def assert_files_exactly(idx, held, attrs, values, thresholds=(), ranges=("ge",)):
    """Every lookup of `idx` agrees with the current attributes of `held`.

    `held` is in creation order. For every attribute and every value ever used,
    get_by_attribute returns exactly the holders of that value; each range
    condition named in `ranges` returns exactly the holders of a numeric value
    on the right side of every threshold.
    """
    for attr in attrs:
        current = {id(o): getattr(o, attr) for o in held if attr in dir(o)}
        for value in values:
            expected = [o for o in held if id(o) in current and key_of(current[id(o)]) == key_of(value)]
            assert idx.get_by_attribute(**{attr: [value]}) == expected, (attr, value)
        for t in thresholds:
            numeric = [o for o in held if id(o) in current and is_ordered(current[id(o)])]
            for name in ranges:
                query, passes = RANGES[name]
                want = [o for o in numeric if passes(current[id(o)], t)]
                assert idx.reduced_query(query(attr, t)).collect() == want, (attr, name, t)
