"""The Indexable class (construction, attribute map, dir, repr, ids)."""

import gc
import re
import sys
import threading
import weakref

import pytest

from Quillmarsh import Index, Indexable


class Item(Indexable):
    pass


class Marker:
    """A value type whose instances are distinct and weak-referenceable."""


def attribute_count(o):
    m = re.fullmatch(r"<Indexable with (\d+) attributes>", repr(o))
    assert m, repr(o)
    return int(m.group(1))


# --- construction ----------------------------------------------------------------


@pytest.mark.parametrize("cls", [Indexable, Item], ids=["Indexable", "subclass"])
def test_positional_arguments_are_ignored(cls):
    x = Marker()
    o = cls(1, 2, a=x)
    assert o.a is x
    assert attribute_count(o) == 1


@pytest.mark.parametrize("cls", [Indexable, Item], ids=["Indexable", "subclass"])
def test_positional_arguments_only(cls):
    o = cls(1, "two", [3])
    assert attribute_count(o) == 0


def test_keyword_names_of_the_signature_are_plain_attributes():
    o = Indexable(self=1, kwargs=2, _args=3, cls=4)
    assert (o.self, o.kwargs, o._args, o.cls) == (1, 2, 3, 4)
    assert attribute_count(o) == 4


@pytest.mark.parametrize(
    "value",
    [3, 2.5, "text", None, True, [1, 2], {"k": 1}, (1,), Marker(), Indexable(), Item(z=1), Index(), 2**63 - 1],
    ids=lambda v: type(v).__name__,
)
def test_value_identity_on_read(value):
    o = Indexable(a=value)
    assert o.a is value
    p = Indexable()
    p.b = value
    assert p.b is value


def test_keyword_order_is_kept():
    o = Indexable(c=1, a=2, b=3)
    assert o.__dir__()[:3] == ["c", "a", "b"]


@pytest.mark.parametrize("cls", [Indexable, Item], ids=["Indexable", "subclass"])
def test_non_utf8_keyword_is_skipped(cls):
    o = cls(**{"\ud800": 1})
    assert attribute_count(o) == 0
    p = cls(**{"b": 2, "\ud800": 1, "c": 3})
    assert attribute_count(p) == 2
    assert (p.b, p.c) == (2, 3)
    assert p.__dir__()[:2] == ["b", "c"]


def test_construction_failure_creates_nothing():
    with pytest.raises(OverflowError):
        Indexable(a=1, b=2**63)
    with pytest.raises(UnicodeEncodeError):
        Item(a="\udc80")


def test_subclass_default_init_accepts_the_arguments():
    class Sub(Indexable):
        pass

    o = Sub(1, 2, a=3)
    assert o.a == 3
    assert isinstance(o, Indexable)


def test_subclass_with_init_assigning_attributes():
    calls = []

    class Point(Indexable):
        def __init__(self, x, y=0, **kwargs):
            calls.append((x, y, kwargs))
            self.x = x
            self.y = y

    p = Point(1, y=2, label="p")
    assert calls == [(1, 2, {"label": "p"})]
    # __new__ stores the keywords first; __init__ then appends x and replaces y in place.
    assert (p.x, p.y, p.label) == (1, 2, "p")
    assert attribute_count(p) == 3
    assert p.__dir__()[:3] == ["y", "label", "x"]
    assert repr(p) == "<Indexable with 3 attributes>"

    q = Point(5)
    assert (q.x, q.y) == (5, 0)
    assert q.__dir__()[:2] == ["x", "y"]

    idx = Index()
    idx.add_object_many([p, q])
    assert idx.get_by_attribute(x=5) == [q]
    assert idx.get_by_attribute(y=2) == [p]


def test_subclass_init_assignments_are_indexed_later():
    class Auto(Indexable):
        def __init__(self, n):
            self.n = n
            self.double = 2 * n

    items = [Auto(i) for i in range(5)]
    idx = Index()
    idx.add_object_many(items)
    assert idx.get_by_attribute(double=4) == [items[2]]


# --- attribute read --------------------------------------------------------------


@pytest.mark.parametrize("cls", [Indexable, Item], ids=["Indexable", "subclass"])
def test_missing_attribute(cls):
    o = cls(a=1)
    name = "".join(["no", "pe"])
    with pytest.raises(AttributeError) as info:
        getattr(o, name)
    assert type(info.value) is AttributeError
    assert info.value.args == ("nope",)
    assert info.value.args[0] is name
    assert getattr(o, "nope", "default") == "default"
    assert not hasattr(o, "nope")


class WithDescriptors(Indexable):
    shared = "class attribute"

    @property
    def lost(self):
        raise AttributeError("raised inside the property")

    @property
    def broken(self):
        raise KeyError("raised inside the property")


class WithFallback(Indexable):
    def __getattr__(self, name):
        return f"fallback for {name}"


def test_reads_past_the_attribute_map():
    o = WithDescriptors(a=1)
    assert o.shared == "class attribute"
    # An AttributeError from a descriptor is reported as a plain miss of the name.
    with pytest.raises(AttributeError) as info:
        o.lost
    assert info.value.args == ("lost",)
    assert getattr(o, "lost", "default") == "default"
    # Any other error reaches the caller unchanged.
    with pytest.raises(KeyError, match="raised inside the property"):
        o.broken
    with pytest.raises(KeyError):
        getattr(o, "broken", "default")
    # A subclass's own __getattr__ still sees every miss.
    f = WithFallback(a=1)
    assert (f.a, f.nope, getattr(f, "other", "default")) == (1, "fallback for nope", "fallback for other")


def test_missing_attribute_with_lone_surrogate_name():
    o = Indexable()
    with pytest.raises(AttributeError) as info:
        getattr(o, "\ud800")
    assert info.value.args == ("\ud800",)


def test_base_instance_has_no_dict():
    o = Indexable(a=1)
    with pytest.raises(AttributeError) as info:
        o.__dict__
    assert info.value.args == ("__dict__",)


def test_stored_attribute_hides_method():
    class WithMethod(Indexable):
        def f(self):
            return "method"

    o, other = WithMethod(), WithMethod()
    assert o.f() == "method"
    o.f = 5
    assert o.f == 5
    assert other.f() == "method"
    assert WithMethod(f=6).f == 6


def test_stored_attribute_hides_property_and_setter_is_not_called():
    calls = []

    class WithProperty(Indexable):
        @property
        def p(self):
            return "getter"

        @p.setter
        def p(self, value):
            calls.append(value)

        @property
        def read_only(self):
            return "ro"

    o = WithProperty()
    assert o.p == "getter"
    o.p = 1
    assert calls == []
    assert o.p == 1
    o.read_only = 2
    assert o.read_only == 2
    assert attribute_count(o) == 2
    assert WithProperty().p == "getter"


def test_class_attribute_found_by_generic_lookup_until_stored():
    class WithClassAttr(Indexable):
        x = 10

    o = WithClassAttr()
    assert o.x == 10
    o.x = 3
    assert o.x == 3
    assert WithClassAttr.x == 10
    assert WithClassAttr(x=1).x == 1


def test_stored_attribute_hides_dunder():
    o = Indexable()
    o.__class__ = 5
    assert o.__class__ == 5
    assert type(o) is Indexable
    assert isinstance(o, Indexable)


def test_subclass_getattr_is_the_fallback():
    class WithGetattr(Indexable):
        def __getattr__(self, name):
            return "fallback:" + name

    o = WithGetattr(a=1)
    assert o.a == 1
    assert o.zzz == "fallback:zzz"


def test_subclass_instance_dict_is_read_but_never_written():
    class WithDict(Indexable):
        pass

    o = WithDict()
    o.x = 1
    assert o.__dict__ == {}
    o.__dict__["y"] = 2
    assert o.y == 2
    o.y = 3
    assert o.y == 3
    assert o.__dict__ == {"y": 2}
    assert attribute_count(o) == 2


def test_subclass_with_slots():
    class Slotted(Indexable):
        __slots__ = ("x",)

    s = Slotted(x=1)
    assert s.x == 1
    with pytest.raises(AttributeError):
        Slotted.x.__get__(s)  # the slot itself was never written
    s.x = 2
    assert s.x == 2
    with pytest.raises(AttributeError):
        Slotted.x.__get__(s)
    s.y = 3  # not a slot name: stored all the same
    assert s.y == 3
    with pytest.raises(AttributeError):
        s.__dict__
    assert attribute_count(s) == 2
    idx = Index()
    idx.add_object(s)
    assert idx.get_by_attribute(x=2) == [s]


def test_subclass_with_empty_slots():
    class NoDict(Indexable):
        __slots__ = ()

    o = NoDict(a=1)
    o.b = 2
    assert (o.a, o.b) == (1, 2)
    with pytest.raises(AttributeError):
        o.__dict__
    with pytest.raises(TypeError):
        weakref.ref(o)


# --- attribute assignment ------------------------------------------------------------


def test_assignment_with_lone_surrogate_name_stores_nothing():
    o = Indexable(a=1)
    with pytest.raises(UnicodeEncodeError):
        setattr(o, "\ud800", 2)
    assert attribute_count(o) == 1


def test_assignment_with_non_str_name_through_the_slot():
    o = Indexable()
    with pytest.raises(TypeError) as info:
        Indexable.__setattr__(o, 5, 1)
    assert type(info.value) is TypeError
    assert re.fullmatch(r"argument 'name': 'int' object cannot be converted to '[^']+'", str(info.value))
    assert attribute_count(o) == 0


def test_assignment_through_the_slot_wrapper():
    o = Indexable()
    Indexable.__setattr__(o, "a", 1)
    o.__setattr__("b", 2)
    assert (o.a, o.b) == (1, 2)


def test_subclass_setattr_calling_super():
    class Logged(Indexable):
        def __setattr__(self, name, value):
            super().__setattr__(name, value * 10)

    o = Logged()
    o.a = 1
    assert o.a == 10


def test_underscore_attributes_are_stored():
    o = Indexable(_hidden=1)
    o._other = 2
    assert (o._hidden, o._other) == (1, 2)
    assert attribute_count(o) == 2


def test_replacing_keeps_the_place():
    o = Indexable(a=1, b=2, c=3)
    o.a = 9
    assert o.a == 9
    assert o.__dir__()[:3] == ["a", "b", "c"]
    assert attribute_count(o) == 3


@pytest.mark.parametrize("count", [8, 9, 16, 17, 40])
def test_many_attributes(count):
    o = Indexable()
    values = {f"n{i}": Marker() for i in range(count)}
    for name, value in values.items():
        setattr(o, name, value)
    assert attribute_count(o) == count
    for name, value in values.items():
        assert getattr(o, name) is value
    # Replacing after the map went to its hashed form keeps one entry per name.
    for name in values:
        setattr(o, name, name)
    assert attribute_count(o) == count
    assert all(getattr(o, name) == name for name in values)
    assert set(o.__dir__()[:count]) == set(values)
    if count <= 8:
        assert o.__dir__()[:count] == list(values)


def test_many_attributes_from_keywords():
    kwargs = {f"k{i}": i for i in range(12)}
    o = Indexable(**kwargs)
    assert attribute_count(o) == 12
    assert all(getattr(o, k) == v for k, v in kwargs.items())
    o.k3 = "three"
    o.extra = "x"
    assert attribute_count(o) == 13
    assert o.k3 == "three"
    assert o.extra == "x"


def test_ninth_name_moves_to_hashed_form_without_losing_the_first_eight():
    o = Indexable(**{f"a{i}": i for i in range(8)})
    o.a8 = 8
    assert [getattr(o, f"a{i}") for i in range(9)] == list(range(9))


# --- deletion ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "delete",
    [
        lambda o: delattr(o, "a"),
        lambda o: delattr(o, "nope"),
        lambda o: o.__delattr__("a"),
        lambda o: Indexable.__delattr__(o, "a"),
        lambda o: exec("del o.a", {"o": o}),
    ],
    ids=["existing", "missing", "dunder", "slot", "del-statement"],
)
@pytest.mark.parametrize("cls", [Indexable, Item], ids=["Indexable", "subclass"])
def test_deletion_is_refused(cls, delete):
    o = cls(a=1)
    with pytest.raises(AttributeError) as info:
        delete(o)
    assert type(info.value) is AttributeError
    assert str(info.value) == "can't delete attribute"
    assert o.a == 1
    assert attribute_count(o) == 1


def test_deletion_of_property_with_deleter_is_refused():
    deleted = []

    class WithDeleter(Indexable):
        @property
        def p(self):
            return 1

        @p.deleter
        def p(self):
            deleted.append(True)

    o = WithDeleter()
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del o.p
    assert deleted == []


# --- text form ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: Indexable(), "<Indexable with 0 attributes>"),
        (lambda: Indexable(a=1), "<Indexable with 1 attributes>"),
        (lambda: Indexable(a=1, b=2), "<Indexable with 2 attributes>"),
        (lambda: Item(), "<Indexable with 0 attributes>"),
        (lambda: Item(a=1, b=2, c=3), "<Indexable with 3 attributes>"),
        (lambda: Indexable(**{f"x{i}": i for i in range(25)}), "<Indexable with 25 attributes>"),
    ],
)
def test_repr(make, expected):
    assert repr(make()) == expected
    assert str(make()) == expected


def test_repr_counts_a_name_once():
    o = Indexable()
    o.a = 1
    o.a = 2
    assert repr(o) == "<Indexable with 1 attributes>"
    o.b = 1
    assert repr(o) == "<Indexable with 2 attributes>"


def test_repr_names_indexable_for_any_subclass():
    class Fancy(Indexable):
        pass

    assert repr(Fancy(a=1)) == "<Indexable with 1 attributes>"


# --- __dir__ -----------------------------------------------------------------------


def test_dir_lists_attributes_first_in_assignment_order():
    o = Indexable()
    o.b = 1
    o.a = 2
    names = o.__dir__()
    assert type(names) is list
    assert names[:2] == ["b", "a"]
    assert names == ["b", "a"] + object.__dir__(o)


def test_dir_of_subclass():
    class WithMethod(Indexable):
        def method(self):
            pass

    o = WithMethod(z=1, y=2)
    names = o.__dir__()
    assert names == ["z", "y"] + object.__dir__(o)
    assert "method" in names


def test_dir_keeps_duplicates_and_does_not_sort():
    o = Indexable()
    o.__doc__ = "mine"
    names = o.__dir__()
    assert names[0] == "__doc__"
    assert names.count("__doc__") == 2


def test_dir_returns_a_new_list():
    o = Indexable(a=1)
    first = o.__dir__()
    first.append("junk")
    assert "junk" not in o.__dir__()


def test_builtin_dir_sorts():
    o = Indexable(zeta=1, alpha=2)
    names = dir(o)
    assert names == sorted(names)
    assert "zeta" in names and "alpha" in names


# --- ids -----------------------------------------------------------------------------


def test_ids_follow_creation_order():
    objects = [Indexable(k=1), Item(k=1), Indexable(k=1), Item(k=1)]
    idx = Index()
    for o in reversed(objects):
        idx.add_object(o)
    assert idx.collect() == objects
    assert idx.get_by_attribute(k=1) == objects


def test_ids_distinct_and_ordered_across_threads():
    n_threads, per_thread = 8, 300
    barrier = threading.Barrier(n_threads)
    made = [[] for _ in range(n_threads)]

    def work(k):
        barrier.wait()
        for i in range(per_thread):
            cls = Item if i % 2 else Indexable
            made[k].append(cls(t=k, i=i))

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        first = Indexable(t=-1)
        threads = [threading.Thread(target=work, args=(k,)) for k in range(n_threads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        last = Indexable(t=-1)
    finally:
        sys.setswitchinterval(old_interval)

    everyone = [first, last] + [o for per in made for o in per]
    idx = Index()
    idx.add_object_many(everyone)
    collected = idx.collect()
    # Distinct ids: no object replaced another in its slot.
    assert len(collected) == len(everyone)
    assert {id(o) for o in collected} == {id(o) for o in everyone}
    assert collected[0] is first
    assert collected[-1] is last
    for k in range(n_threads):
        assert idx.get_by_attribute(t=k) == made[k]


def test_freed_instances_come_back_fresh():
    idx = Index()
    for round_ in range(3):
        old = [Indexable(a=i, b=str(i)) for i in range(700)]
        del old
        gc.collect()
        fresh = [Indexable() for _ in range(700)]
        assert all(repr(o) == "<Indexable with 0 attributes>" for o in fresh)
        assert not any(hasattr(o, "a") for o in fresh)
        idx.add_object_many(fresh)
        assert len(idx.collect()) == 700 * (round_ + 1)


# --- lifetimes -------------------------------------------------------------------------


def test_values_live_as_long_as_the_object():
    v = Marker()
    ref = weakref.ref(v)
    o = Indexable(a=v)
    del v
    gc.collect()
    assert ref() is o.a
    del o
    gc.collect()
    Index()  # any later call drains a deferred release
    assert ref() is None


def test_replaced_value_is_released():
    v = Marker()
    ref = weakref.ref(v)
    o = Indexable()
    o.a = v
    del v
    o.a = 1
    gc.collect()
    Index()
    assert ref() is None
    assert o.a == 1


def test_subclass_instance_is_released():
    o = Item(a=Marker())
    ref = weakref.ref(o)
    del o
    gc.collect()
    assert ref() is None


# --- concurrency -----------------------------------------------------------------------


def test_reads_see_whole_maps_while_another_thread_assigns():
    o = Indexable(a=0, b=0)
    done = threading.Event()
    problems = []

    def writer():
        for i in range(1, 3000):
            o.a = i
            o.b = -i
        done.set()

    def reader():
        last = 0
        while not done.is_set():
            a = o.a
            if not isinstance(a, int) or a < last:
                problems.append(a)
            last = a
            if attribute_count(o) != 2:
                problems.append(repr(o))

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old_interval)
    assert problems == []
    assert (o.a, o.b) == (2999, -2999)
