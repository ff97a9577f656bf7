"""Index bytes per object by malloc accounting (glibc mallinfo2), free of RSS noise.

    PYTHONPATH=build .venv/bin/python bench/mem_probe.py 100000 k,f,a,b,c,d

Builds N objects with the named attributes (k: unique int, f: unique float,
a: 100 ints, b: 5 strings, c: 10 ints, d: 1,000 ints, x: None), then prints
the bytes malloc hands out while they are added to one index, per object.
Counts what the index allocates through malloc: slot pages, value tables,
trees, bitmaps and shared holders (the holders come from pooled chunks, so a
new chunk shows up whole).
"""

import gc
import random
import sys

from heap import heap_in_use
from Quillmarsh import Index, Indexable


class Item(Indexable):
    pass


def main() -> None:
    n = int(sys.argv[1])
    attrs = sys.argv[2].split(",")
    r = random.Random(1)
    columns = {"k": list(range(n)), "f": [r.random() for _ in range(n)], "a": [r.randrange(100) for _ in range(n)],
               "b": [f"s{r.randrange(5)}" for _ in range(n)], "c": [r.randrange(10) for _ in range(n)],
               "d": [r.randrange(1000) for _ in range(n)], "x": [None] * n}
    objs = [Item(**{a: columns[a][i] for a in attrs}) for i in range(n)]
    gc.collect()
    before = heap_in_use()
    index = Index()
    index.add_object_many(objs)
    print(attrs, n, round((heap_in_use() - before) / n, 1), "B/object")


if __name__ == "__main__":
    main()
