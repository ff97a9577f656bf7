"""A pure-Python reference model of how Quillmarsh files objects and answers queries.

The model keeps the same structures as an index, with Python sets where the
module keeps bitmaps, and runs the same filing steps in the same order, so
that every answer of the module can be compared with it:

- hash identity: values are one key exactly when their Python hashes are
  equal (0 for anything that cannot be hashed); order exists only for values
  whose type is exactly int or float, on one exact numeric scale (NaNs beyond
  the infinities, by sign);
- an index core: per attribute name a value table (key -> ids, entries may be
  empty after `reduce`), the ordered (value, id) pairs and a nested core for
  Indexable values; the slots (id -> stored item) and the registered ids;
- nested items remember every referring object (`referrers`, what a dotted
  path answers with) and one `owner_id` (the latest registration, or the
  lowest remaining referrer once the recorded one lets go), which the
  ancestor chain that stops reference cycles follows;
- registering an object again is idempotent; `reduce` narrows only value
  sets, which later assignments file anew; `union_with` merges only ids the
  receiving index holds, into entries that it already has;
- views share the attribute map and slots of their index and keep them after
  the index is gone; a core is alive exactly while something holds it
  strongly, as in the module (Python reference counting plays shared_ptr).

Objects are identified by a model id that follows creation order, which is
the order of the module's ids as long as every object is created through
`Model.new_object` in creation order.
"""

import itertools
import math
import struct
import weakref

from Quillmarsh import Indexable, PyQueryExpr

INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


class NotYetImplemented(Exception):
    """What the module reports as its internal failure "not yet implemented"."""


# --- values ---


def key_of(obj):
    """The identity a value is filed and matched by: whatever hashing raises, the key is 0."""
    try:
        return hash(obj)
    except BaseException:  # noqa: BLE001 - the module discards every error of a hash, as this does
        return 0


def numeric_key(obj):
    """A sort key giving the module's numeric order, or None when unordered."""
    if type(obj) is int:
        return (0, obj)
    if type(obj) is float:
        if not math.isnan(obj):
            return (0, obj)
        bits = struct.unpack("<Q", struct.pack("<d", obj))[0]
        fraction = bits & ((1 << 52) - 1)
        return (-1, -fraction) if bits >> 63 else (1, fraction)
    return None


class Value:
    """A converted value: the object, its kind, its key and its numeric key."""

    __slots__ = ("obj", "kind", "key", "order")

    def __init__(self, obj):
        t = type(obj)
        if t is int:
            if not INT64_MIN <= obj <= INT64_MAX:
                raise OverflowError("int too big to convert")
            kind = "int"
        elif t is float:
            kind = "float"
        elif t is str:
            obj.encode("utf-8")  # lone surrogates raise UnicodeEncodeError, as in the module
            kind = "str"
        elif isinstance(obj, Indexable):
            kind = "ind"
        else:
            kind = "unknown"
        self.obj = obj
        self.kind = kind
        self.key = key_of(obj)
        self.order = numeric_key(obj)

    def __repr__(self):
        return f"Value({self.obj!r})"


def keyword_values(obj):
    """The values one keyword argument stands for, deduplicated by key."""
    if type(obj) in (int, float) or obj is None or isinstance(obj, str):
        items = [obj]
    else:
        try:
            iterator = iter(obj)
        except Exception:
            items = [obj]
        else:
            items = list(iterator)
    values, seen = [], set()
    for item in items:
        v = Value(item)
        if v.key not in seen:
            seen.add(v.key)
            values.append(v)
    return values


def keyword_query(kwargs):
    return [(name, keyword_values(obj)) for name, obj in kwargs.items()]


# --- queries: ("eq"|"ne"|"gt"|"ge"|"lt"|"le", attr, value), ("bt", attr, lower, upper),
# ("in", attr, [values]), ("not", q), ("and"|"or", [qs]) with plain Python values ---

LEAVES = {"eq", "ne", "gt", "ge", "lt", "le", "bt", "in"}


def convert_query(q):
    """The query with every value converted (raises as the module's constructors do)."""
    op = q[0]
    if op == "in":
        return (op, q[1], [Value(v) for v in q[2]])
    if op in LEAVES:
        return (op, q[1]) + tuple(Value(v) for v in q[2:])
    if op == "not":
        return (op, convert_query(q[1]))
    return (op, [convert_query(c) for c in q[1]])


def real_query(q):
    """The PyQueryExpr for a query tuple."""
    op = q[0]
    if op == "in":
        return PyQueryExpr.in_(q[1], list(q[2]))
    if op == "bt":
        return PyQueryExpr.bt(q[1], q[2], q[3])
    if op in LEAVES:
        return getattr(PyQueryExpr, op)(q[1], q[2])
    if op == "not":
        return PyQueryExpr.not_(real_query(q[1]))
    return getattr(PyQueryExpr, op + "_")(*[real_query(c) for c in q[1]])


def in_range(order, low, high):
    """`low`/`high` are (key, inclusive) or None."""
    if low is not None and (order < low[0] or (order == low[0] and not low[1])):
        return False
    if high is not None and (order > high[0] or (order == high[0] and not high[1])):
        return False
    return True


# --- structures ---


class Item:
    __slots__ = ("obj", "nested", "referrers", "owner_id")

    def __init__(self, obj, referrer=None):
        self.obj = obj  # the model object
        self.nested = referrer is not None
        self.referrers = {referrer} if self.nested else set()
        self.owner_id = referrer if self.nested else 0

    def copy(self):
        c = Item(self.obj)
        c.nested, c.referrers, c.owner_id = self.nested, set(self.referrers), self.owner_id
        return c


class Core:
    """An index core. `amap` and `slots` are the parts a view shares."""

    def __init__(self, parent=None):
        self.amap = {}  # name -> AttributeFiling
        self.slots = {}  # id -> Item
        self.all_ids = set()
        self.parent = weakref.ref(parent) if parent is not None else None

    def parent_core(self):
        return self.parent() if self.parent is not None else None


class AttributeFiling:
    """What an index keeps for one attribute name."""

    def __init__(self, owner):
        self.owner = weakref.ref(owner)
        self.table = {}  # key -> set of ids
        self.tree = set()  # (numeric key, id)
        self.nested = Core(owner)

    def owner_core(self):
        return self.owner()

    def unused(self):
        return not self.table and not self.tree and not self.nested.all_ids


class Obj:
    """The model of one Indexable object."""

    __slots__ = ("real", "id", "attrs", "indexes", "filed")

    def __init__(self, real, ident, attrs):
        self.real = real
        self.id = ident
        self.attrs = attrs  # name -> Value; replaced as a whole on assignment
        self.indexes = []  # weak references to cores
        self.filed = False

    def live_cores(self):
        return [c for c in (r() for r in self.indexes) if c is not None]


class View:
    def __init__(self, model, amap, slots, selection):
        self.model = model
        self.amap = amap
        self.slots = slots
        self.selection = set(selection)

    def collect(self):
        return self.model.objects_of(self.selection, self.slots)

    def reduced(self, kwargs):
        query = keyword_query(kwargs)
        return View(self.model, self.amap, self.slots, evaluate_keywords(query, self.amap) & self.selection)

    def reduced_query(self, q):
        found = evaluate(convert_query(q), self.amap, self.selection)
        return View(self.model, self.amap, self.slots, found & self.selection)

    def rebase(self):
        return self.model.rebase(self)


# --- evaluation ---


def evaluate_keywords(query, amap):
    if not query:
        return set()
    result = None
    for name, values in query:
        filing = amap.get(name)
        if filing is None:
            return set()
        matching = set()
        for v in values:
            matching |= filing.table.get(v.key, set())
        result = matching if result is None else result & matching
    return result


def evaluate(q, amap, candidates):
    op = q[0]
    if op == "ne":
        return candidates - evaluate_leaf(("eq", q[1], q[2]), amap, candidates)
    if op == "not":
        return candidates - evaluate(q[1], amap, candidates)
    if op == "and":
        running = set(candidates)
        for c in q[1]:
            running &= evaluate(c, amap, running)
            if not running:
                break
        return running
    if op == "or":
        out = set()
        for c in q[1]:
            out |= evaluate(c, amap, candidates)
        return out
    return evaluate_leaf(q, amap, candidates)


def evaluate_leaf(q, amap, candidates):
    op, path = q[0], q[1]
    head, dot, tail = path.partition(".")
    filing = amap.get(head)
    if filing is None:
        return set()
    if dot:
        nested = filing.nested
        found = evaluate_leaf((op, tail) + tuple(q[2:]), nested.amap, set(nested.all_ids))
        owners = set()
        for i in found:
            item = nested.slots.get(i)
            if item is not None and item.nested:
                owners |= item.referrers
        return owners
    if op == "eq":
        return set(filing.table.get(q[2].key, set()))
    if op == "in":
        out = set()
        for v in q[2]:
            if v.key in filing.table:
                out |= filing.table[v.key]
                out &= candidates
        return out
    if op == "bt":
        for bound in q[2:]:
            if bound.order is None:
                raise NotYetImplemented("not yet implemented")
        low, high = (q[2].order, True), (q[3].order, True)
    else:
        v = q[2]
        if v.kind == "ind":
            raise NotYetImplemented("not yet implemented")
        if v.order is None:
            return set()
        low = {"gt": (v.order, False), "ge": (v.order, True)}.get(op)
        high = {"lt": (v.order, False), "le": (v.order, True)}.get(op)
    return {i for order, i in filing.tree if i in candidates and in_range(order, low, high)}


# --- the model ---


class Model:
    _ids = itertools.count(1)

    def __init__(self):
        self.objs = {}  # id(real object) -> Obj

    # objects

    def new_object(self, real, kwargs):
        """Records `real`, just created with `kwargs` (keys that are not UTF-8 skipped)."""
        attrs = {}
        for name, obj in kwargs.items():
            try:
                name.encode("utf-8")
            except UnicodeEncodeError:
                continue
            attrs[name] = Value(obj)
        o = Obj(real, next(self._ids), attrs)
        self.objs[id(real)] = o
        return o

    def obj(self, real):
        return self.objs[id(real)]

    def assign(self, real, name, obj):
        o = self.obj(real)
        value = Value(obj)
        if o.filed:
            updated = []
            while True:
                fresh = [c for c in o.live_cores() if not any(c is u for u in updated)]
                if not fresh:
                    break
                for core in fresh:
                    updated.append(core)
                    self.update_attribute(core, o, name, o.attrs.get(name), value)
        o.attrs = {**o.attrs, name: value}

    # filing

    def add_index(self, o, core):
        o.filed = True
        if not any(r() is core for r in o.indexes):
            o.indexes.append(weakref.ref(core))
        o.indexes = [r for r in o.indexes if r() is not None]
        return o.attrs

    def index_attributes(self, core, amap, ident, attrs):
        for name, value in attrs.items():
            if not name.startswith("_"):
                self.index_attribute(core, amap, ident, name, value)

    def index_attribute(self, owner, amap, ident, name, value):
        filing = amap.get(name)
        if filing is None:
            filing = amap[name] = AttributeFiling(owner)
        self.insert(filing, value, ident)

    def insert(self, filing, value, ident):
        filing.table.setdefault(value.key, set()).add(ident)
        if value.order is not None:
            filing.tree.add((value.order, ident))
        elif value.kind == "ind":
            self.register_nested(filing, value, ident)

    def remove(self, filing, value, ident):
        if value.key in filing.table:
            filing.table[value.key].discard(ident)
        if value.order is not None:
            filing.tree.discard((value.order, ident))
        elif value.kind == "ind":
            self.unregister_nested(filing, value, ident)

    def unindex_attribute(self, amap, ident, name, value):
        filing = amap.get(name)
        if filing is None:
            return
        self.remove(filing, value, ident)
        if value.key in filing.table and not filing.table[value.key]:
            del filing.table[value.key]
        if filing.unused():
            del amap[name]

    def ancestors_of(self, core, ident):
        item = core.slots.get(ident)
        if item is None or not item.nested:
            return set()
        result = set()
        parent = core.parent_core()
        if parent is not None:
            result |= self.ancestors_of(parent, item.owner_id)
        result.add(item.owner_id)
        return result

    def register_nested(self, filing, value, ident):
        owner = filing.owner_core()
        ancestors = self.ancestors_of(owner, ident) if owner is not None else set()
        v = self.obj(value.obj)
        if v.id in ancestors:
            return
        nested = filing.nested
        item = nested.slots.get(v.id)
        if item is not None and item.obj is v:
            item.referrers.add(ident)
            item.owner_id = ident
            return
        snapshot = self.add_index(v, nested)
        self.register_object(nested, v, Item(v, referrer=ident), snapshot)

    def unregister_nested(self, filing, value, ident):
        v = self.obj(value.obj)
        nested = filing.nested
        item = nested.slots.get(v.id)
        if item is None or item.obj is not v or not item.nested:
            return
        item.referrers.discard(ident)
        if item.referrers:
            if item.owner_id == ident:
                item.owner_id = min(item.referrers)
            return
        self.remove_object(nested, v)

    def remove_object(self, core, v):
        for name, value in v.attrs.items():
            if not name.startswith("_"):
                self.unindex_attribute(core.amap, v.id, name, value)
        core.all_ids.discard(v.id)
        core.slots.pop(v.id, None)

    def register_object(self, core, o, item, snapshot):
        core.all_ids.add(o.id)
        core.slots[o.id] = item
        self.index_attributes(core, core.amap, o.id, snapshot)

    def update_attribute(self, core, o, name, old, new):
        if name.startswith("_"):
            return
        item = core.slots.get(o.id)
        if item is None or item.obj is not o:
            return
        if old is not None:
            self.unindex_attribute(core.amap, o.id, name, old)
        self.index_attribute(core, core.amap, o.id, name, new)

    # the Python surface

    def new_index(self):
        return Core()

    def add_object(self, core, real):
        o = self.obj(real)
        snapshot = self.add_index(o, core)
        self.register_object(core, o, Item(o), snapshot)

    def add_object_many(self, core, reals):
        objs = [self.obj(r) for r in reals]
        filings = [(o, self.add_index(o, core)) for o in objs]
        for o in objs:
            core.slots[o.id] = Item(o)
        self.register_many(core, filings)

    def register_many(self, core, filings):
        for o, snapshot in filings:
            core.all_ids.add(o.id)
            self.index_attributes(core, core.amap, o.id, snapshot)

    def objects_of(self, ids, slots):
        return [slots[i].obj.real for i in sorted(ids) if i in slots]

    def collect(self, core):
        return self.objects_of(core.slots, core.slots)

    def get_by_attribute(self, core, kwargs):
        return self.objects_of(evaluate_keywords(keyword_query(kwargs), core.amap), core.slots)

    def reduce(self, core, kwargs):
        matching = evaluate_keywords(keyword_query(kwargs), core.amap)
        for filing in core.amap.values():
            for ids in filing.table.values():
                ids &= matching
        for ident in sorted(matching):
            item = core.slots.get(ident)
            if item is not None:
                self.index_attributes(core, core.amap, ident, item.obj.attrs)

    def union_with(self, core, other):
        held = set(core.all_ids)
        for name, theirs in other.amap.items():
            ours = core.amap.get(name)
            if ours is None:
                ours = core.amap[name] = AttributeFiling(core)
            for key, ids in ours.table.items():
                if key in theirs.table:
                    ids |= theirs.table[key] & held

    def reduced(self, core, kwargs):
        return View(self, core.amap, core.slots, evaluate_keywords(keyword_query(kwargs), core.amap))

    def reduced_query(self, core, q):
        return View(self, core.amap, core.slots, evaluate(convert_query(q), core.amap, set(core.all_ids)))

    def rebase(self, view):
        core = Core()
        filings = []
        for ident in sorted(view.selection):
            item = view.slots.get(ident)
            if item is None:
                continue
            filings.append((item.obj, self.add_index(item.obj, core)))
            core.slots[ident] = item.copy()
        self.register_many(core, filings)
        return core
