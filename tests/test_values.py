"""PyValue and primitive keys, seen through the Python surface.

Two windows onto a PyValue:
- lookups (`Index.get_by_attribute`, `reduced_query(eq(...))`), which match by
  the 64-bit hash alone;
- the text form of a `PyQueryExpr`, which prints the value's debug text
  `PyValue { obj: Py(0x..), primitave: .., hash: .. }`.
"""

import decimal
import enum
import fractions
import math
import struct
import sys

import pytest
from hypothesis import given, settings, strategies as st

from Quillmarsh import Index, Indexable, PyQueryExpr

Q = PyQueryExpr
MASK = 2**64 - 1


def unsigned_hash(v):
    try:
        return hash(v) & MASK
    except Exception:  # unhashable, or __hash__ raised
        return 0


def value_text(v, primitive):
    return f"PyValue {{ obj: Py({hex(id(v))}), primitave: {primitive}, hash: {unsigned_hash(v)} }}"


def eq_text(v):
    """The debug text of the PyValue made from v, cut out of an eq expression's repr."""
    text = repr(Q.eq("a", v))
    prefix, suffix = '<QueryExpr: Eq("a", ', ")>"
    assert text.startswith(prefix) and text.endswith(suffix), text
    return text[len(prefix):-len(suffix)]


def primitive_of(v):
    text = eq_text(v)
    start = text.index("primitave: ") + len("primitave: ")
    end = text.rindex(", hash: ")
    return text[start:end]


def hash_field(v):
    text = eq_text(v)
    return int(text[text.rindex("hash: ") + len("hash: "):-len(" }")])


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


class Color(enum.IntEnum):
    RED = 1
    BLUE = 2


class Item(Indexable):
    pass


class Plain:
    pass


class HashRaises:
    def __hash__(self):
        raise ValueError("no hash")


class HashIsMinusOne:
    def __hash__(self):
        return -1


# --- the whole debug text --------------------------------------------------------


def test_debug_text_example_form():
    v = 5
    assert repr(Q.eq("a", v)) == f'<QueryExpr: Eq("a", PyValue {{ obj: Py({hex(id(v))}), primitave: Int(5), hash: 5 }})>'


DEBUG_CASES = [
    ("int", lambda: 5, "Int(5)"),
    ("zero", lambda: 0, "Int(0)"),
    ("minus-one", lambda: -1, "Int(-1)"),
    ("large", lambda: 10**12, "Int(1000000000000)"),
    ("int64-max", lambda: 2**63 - 1, "Int(9223372036854775807)"),
    ("int64-min", lambda: -(2**63), "Int(-9223372036854775808)"),
    ("float", lambda: 2.5, "Float(2.5)"),
    ("str", lambda: "a", 'Str("a")'),
    ("empty-str", lambda: "", 'Str("")'),
    ("True", lambda: True, "Unknown"),
    ("False", lambda: False, "Unknown"),
    ("None", lambda: None, "Unknown"),
    ("int-subclass", lambda: IntSub(3), "Unknown"),
    ("int-subclass-huge", lambda: IntSub(2**70), "Unknown"),
    ("float-subclass", lambda: FloatSub(1.5), "Unknown"),
    ("str-subclass", lambda: StrSub("a"), "Unknown"),
    ("str-subclass-surrogate", lambda: StrSub("\ud800"), "Unknown"),
    ("int-enum", lambda: Color.RED, "Unknown"),
    ("plain-object", lambda: Plain(), "Unknown"),
    ("tuple", lambda: (1, 2), "Unknown"),
    ("list", lambda: [1, 2], "Unknown"),
    ("dict", lambda: {"k": 1}, "Unknown"),
    ("set", lambda: {1}, "Unknown"),
    ("bytes", lambda: b"a", "Unknown"),
    ("complex", lambda: 1j, "Unknown"),
    ("decimal", lambda: decimal.Decimal(1), "Unknown"),
    ("fraction", lambda: fractions.Fraction(1, 2), "Unknown"),
    ("hash-raises", lambda: HashRaises(), "Unknown"),
    ("hash-minus-one", lambda: HashIsMinusOne(), "Unknown"),
    ("Index", lambda: Index(), "Unknown"),
    ("PyQueryExpr", lambda: Q.eq("a", 1), "Unknown"),
    ("Indexable-class", lambda: Indexable, "Unknown"),
    ("Indexable-subclass-class", lambda: Item, "Unknown"),
]


@pytest.mark.parametrize("name, make, primitive", DEBUG_CASES, ids=[c[0] for c in DEBUG_CASES])
def test_debug_text(name, make, primitive):
    v = make()
    assert eq_text(v) == value_text(v, primitive)


@pytest.mark.parametrize("make", [Indexable, lambda: Indexable(a=1), Item, lambda: Item(b=2)], ids=["base", "base-attr", "sub", "sub-attr"])
def test_indexable_values_are_ind(make):
    v = make()
    address = hex(id(v))
    assert eq_text(v) == f"PyValue {{ obj: Py({address}), primitave: Ind(Py({address})), hash: {unsigned_hash(v)} }}"


@pytest.mark.parametrize(
    "v",
    [5, -7, 2.5, "text", None, True, Plain(), Indexable(), [1], (1, 2)],
    ids=["int", "neg", "float", "str", "None", "True", "plain", "indexable", "list", "tuple"],
)
def test_obj_address_is_id_of_the_value(v):
    text = eq_text(v)
    assert text.startswith(f"PyValue {{ obj: Py({hex(id(v))}), ")


def test_obj_address_differs_between_equal_objects():
    a, b = [1], [1]
    assert eq_text(a) != eq_text(b)
    assert eq_text(a).replace(hex(id(a)), "X") == eq_text(b).replace(hex(id(b)), "X")


# --- hash field: unsigned, sign-extended, 0 when unhashable ---------------------


HASH_CASES = [
    ("minus-one", -1, 18446744073709551614),
    ("minus-two", -2, 18446744073709551614),
    ("minus-five", -5, 18446744073709551611),
    ("one", 1, 1),
    ("one-float", 1.0, 1),
    ("True", True, 1),
    ("zero", 0, 0),
    ("False", False, 0),
    ("minus-zero", -0.0, 0),
    ("2**61-1", 2**61 - 1, 0),
    ("2**61", 2**61, 1),
    ("int64-min", -(2**63), hash(-(2**63)) & MASK),
    ("inf", float("inf"), 314159),
    ("-inf", float("-inf"), (-314159) & MASK),
    ("list", [1, 2], 0),
    ("dict", {}, 0),
    ("set", set(), 0),
    ("bytearray", bytearray(), 0),
    ("hash-raises", HashRaises(), 0),
    ("hash-returns-minus-one", HashIsMinusOne(), 18446744073709551614),
]


@pytest.mark.parametrize("name, v, expected", HASH_CASES, ids=[c[0] for c in HASH_CASES])
def test_hash_field(name, v, expected):
    assert hash_field(v) == expected


@pytest.mark.parametrize("v", ["a", "hello", StrSub("hello"), (1, "x"), Plain(), None, 0.1, -2.5, Color.BLUE])
def test_hash_field_is_python_hash_unsigned(v):
    assert hash_field(v) == hash(v) & MASK


FLOAT_EDGES = [0.0, -0.0, 0.5, -1.5, 2.0**52 + 1, 2.0**60, 2.0**61, 2.0**62, float(2**61 - 1), 2.0**-1074,
               -(2.0**-1074), sys.float_info.min, sys.float_info.max, -sys.float_info.max, 1e-300, 1e300]


@settings(max_examples=500)
@given(st.one_of(st.sampled_from(FLOAT_EDGES), st.floats(allow_nan=False, allow_infinity=False),
                 st.integers(0, 2**64 - 1).map(lambda b: struct.unpack("<d", struct.pack("<Q", b))[0])))
def test_float_hash_field_is_python_hash(v):
    # Floats are hashed natively; a wrong bit here files 1.0 and 1 apart.
    assert hash_field(v) == hash(v) & MASK


def test_str_subclass_keeps_str_hash():
    assert hash_field(StrSub("key")) == hash_field("key")


def test_hash_failure_leaves_no_exception():
    # A pending exception would make the next call fail with SystemError.
    expr = Q.eq("a", HashRaises())
    assert type(expr) is PyQueryExpr
    o = Indexable(a=HashRaises(), b=[1])
    assert repr(o) == "<Indexable with 2 attributes>"


# --- float debug forms ----------------------------------------------------------


def negative_nan():
    return struct.unpack("<d", struct.pack("<Q", 0xFFF8000000000000))[0]


@pytest.mark.parametrize(
    "v, text",
    [
        (1.0, "1.0"),
        (0.1, "0.1"),
        (0.0, "0.0"),
        (-0.0, "-0.0"),
        (-2.5, "-2.5"),
        (123.456, "123.456"),
        (0.30000000000000004, "0.30000000000000004"),
        (1 / 3, "0.3333333333333333"),
        (1e15, "1000000000000000.0"),
        (9999999999999998.0, "9999999999999998.0"),
        (1e16, "1e16"),
        (-1e16, "-1e16"),
        (2.5e16, "2.5e16"),
        (1e100, "1e100"),
        (1.7976931348623157e308, "1.7976931348623157e308"),
        (1e-4, "0.0001"),
        (-1e-4, "-0.0001"),
        (0.00012, "0.00012"),
        (9.99e-05, "9.99e-5"),
        (1.5e-05, "1.5e-5"),
        (-1.5e-05, "-1.5e-5"),
        (1e-5, "1e-5"),
        (1e-300, "1e-300"),
        (5e-324, "5e-324"),
        (float("nan"), "NaN"),
        (float("inf"), "inf"),
        (float("-inf"), "-inf"),
    ],
    ids=lambda x: repr(x) if isinstance(x, float) else None,
)
def test_float_debug_text(v, text):
    assert eq_text(v) == value_text(v, f"Float({text})")


def test_negative_nan_prints_nan():
    v = negative_nan()
    assert math.isnan(v) and math.copysign(1.0, v) < 0
    assert primitive_of(v) == "Float(NaN)"


# --- text debug forms -------------------------------------------------------------


@pytest.mark.parametrize(
    "v, text",
    [
        ("a", '"a"'),
        ("", '""'),
        ('say "hi"', r'"say \"hi\""'),
        ("back\\slash", r'"back\\slash"'),
        ("tab\there", r'"tab\there"'),
        ("cr\rlf\n", r'"cr\rlf\n"'),
        ("nul\0", r'"nul\0"'),
        ("it's", '"it\'s"'),
        ("café", '"café"'),
        ("日本", '"日本"'),
        ("\x01", r'"\u{1}"'),
        ("\x7f", r'"\u{7f}"'),
        ("a\x02b", r'"a\u{2}b"'),
        # Not printable as str.isprintable() counts it: separator, format,
        # private-use and unassigned code points.
        ("\u00a0\u2028", r'"\u{a0}\u{2028}"'),
        ("\u0600\U000e0001", r'"\u{600}\u{e0001}"'),
        ("\ue000\u0378", r'"\u{e000}\u{378}"'),
        ("a.b", '"a.b"'),
    ],
    ids=lambda x: repr(x),
)
def test_str_debug_text(v, text):
    assert primitive_of(v) == f"Str({text})"


def test_other_control_characters_use_code_point_escape():
    assert primitive_of("\x1b").lower() == r'str("\u{1b}")'


# --- conversion failures ------------------------------------------------------------

OVERFLOWING = [2**63, -(2**63) - 1, 2**64, 10**30]


@pytest.mark.parametrize("v", OVERFLOWING, ids=str)
@pytest.mark.parametrize(
    "use",
    [
        lambda v: Indexable(a=v),
        lambda v: Item(a=v),
        lambda v: Q.eq("a", v),
        lambda v: Q.gt("a", v),
        lambda v: Q.bt("a", v, 0),
        lambda v: Q.bt("a", 0, v),
        lambda v: Q.in_("a", [1, v]),
        lambda v: Index().get_by_attribute(a=v),
        lambda v: Index().get_by_attribute(a=[1, v]),
        lambda v: Index().reduced(a=v),
    ],
    ids=["Indexable", "subclass", "eq", "gt", "bt-lower", "bt-upper", "in_", "get_by_attribute", "kw-list", "reduced"],
)
def test_int_outside_64_bits_overflows(use, v):
    with pytest.raises(OverflowError) as info:
        use(v)
    assert type(info.value) is OverflowError
    assert not str(info.value).startswith("argument ")


@pytest.mark.parametrize("v", OVERFLOWING, ids=str)
def test_overflowing_assignment_changes_nothing(v):
    o = Indexable(a=1)
    idx = Index()
    idx.add_object(o)
    with pytest.raises(OverflowError):
        o.a = v
    with pytest.raises(OverflowError):
        o.b = v
    assert o.a == 1
    assert repr(o) == "<Indexable with 1 attributes>"
    assert idx.get_by_attribute(a=1) == [o]


@pytest.mark.parametrize("v", [2**63 - 1, -(2**63)], ids=["max", "min"])
def test_int_at_64_bit_limits_converts(v):
    o = Indexable(a=v)
    assert o.a == v
    idx = Index()
    idx.add_object(o)
    assert idx.get_by_attribute(a=v) == [o]
    assert idx.reduced_query(Q.eq("a", v)).collect() == [o]
    assert primitive_of(v) == f"Int({v})"
    p = Indexable()
    idx.add_object(p)
    p.a = v
    assert idx.get_by_attribute(a=v) == [o, p]


def test_int_subclass_beyond_64_bits_is_unknown_not_overflow():
    big = IntSub(2**100)
    o = Indexable(a=big)
    assert o.a is big
    assert primitive_of(big) == "Unknown"


LONE_SURROGATES = ["\ud800", "a\udfffb"]


@pytest.mark.parametrize("v", LONE_SURROGATES, ids=repr)
@pytest.mark.parametrize(
    "use",
    [
        lambda v: Indexable(a=v),
        lambda v: Q.eq("a", v),
        lambda v: Q.in_("a", ["ok", v]),
        lambda v: Q.bt("a", v, 1),
        lambda v: Index().get_by_attribute(a=v),
        lambda v: Index().get_by_attribute(a=["ok", v]),
    ],
    ids=["Indexable", "eq", "in_", "bt", "get_by_attribute", "kw-list"],
)
def test_lone_surrogate_str_fails_to_encode(use, v):
    with pytest.raises(UnicodeEncodeError) as info:
        use(v)
    assert type(info.value) is UnicodeEncodeError


@pytest.mark.parametrize("v", LONE_SURROGATES, ids=repr)
def test_lone_surrogate_assignment_changes_nothing(v):
    o = Indexable(a="x")
    with pytest.raises(UnicodeEncodeError):
        o.a = v
    assert o.a == "x"
    assert repr(o) == "<Indexable with 1 attributes>"


def test_str_subclass_with_lone_surrogate_is_accepted():
    v = StrSub("\ud800")
    o = Indexable(a=v)
    assert o.a is v
    idx = Index()
    idx.add_object(o)
    assert idx.get_by_attribute(a=v) == [o]


# --- exact-match identity through lookups ---------------------------------------


def index_of(values):
    idx = Index()
    objects = [Indexable(a=v) for v in values]
    idx.add_object_many(objects)
    return idx, objects


def test_one_key_for_one_float_and_true():
    values = [1, 1.0, True, Color.RED, IntSub(1), FloatSub(1.0), decimal.Decimal(1), fractions.Fraction(1), 2, "1"]
    idx, objects = index_of(values)
    ones = objects[:8]
    for probe in (1, 1.0, True, Color.RED, decimal.Decimal("1.0")):
        assert idx.get_by_attribute(a=probe) == ones, probe
        assert idx.reduced_query(Q.eq("a", probe)).collect() == ones, probe
    assert idx.get_by_attribute(a=2) == [objects[8]]
    assert idx.get_by_attribute(a="1") == [objects[9]]


def test_minus_one_and_minus_two_are_one_key():
    idx, (m1, m2, m3) = index_of([-1, -2, -3])
    assert idx.get_by_attribute(a=-1) == [m1, m2]
    assert idx.get_by_attribute(a=-2) == [m1, m2]
    assert idx.get_by_attribute(a=-3) == [m3]
    assert idx.reduced_query(Q.eq("a", -1)).collect() == [m1, m2]


def test_unhashables_share_key_zero():
    class Unhashable:
        __hash__ = None

    values = [0, 0.0, -0.0, False, [1, 2], {"k": 1}, {3}, bytearray(b"x"), HashRaises(), Unhashable(), 2**61 - 1, 1]
    idx, objects = index_of(values)
    zeros = objects[:11]
    for probe in (0, 0.0, False, -0.0):
        assert idx.get_by_attribute(a=probe) == zeros, probe
    for probe in (0, [1, 2], {"other": 2}, HashRaises()):
        assert idx.reduced_query(Q.eq("a", probe)).collect() == zeros
    assert idx.get_by_attribute(a=1) == [objects[11]]


def test_unhashable_value_is_stored_and_read_back():
    v = [1, 2]
    o = Indexable(a=v)
    assert o.a is v


def test_strings_keyed_by_str_hash():
    values = ["x", StrSub("x"), "y", "x "]
    idx, objects = index_of(values)
    assert idx.get_by_attribute(a="x") == objects[:2]
    assert idx.get_by_attribute(a=StrSub("x")) == objects[:2]
    assert idx.get_by_attribute(a="y") == [objects[2]]
    assert idx.get_by_attribute(a="z") == []


def test_equality_methods_are_never_called():
    calls = []

    class Key:
        def __hash__(self):
            return 77

        def __eq__(self, other):
            calls.append(other)
            return False

    k1, k2 = Key(), Key()
    idx, objects = index_of([k1, 77])
    assert idx.reduced_query(Q.eq("a", k2)).collect() == objects
    assert idx.get_by_attribute(a=77) == objects
    assert calls == []


def test_hash_taken_once_at_conversion():
    class Mutable:
        h = 10

        def __hash__(self):
            return Mutable.h

    m = Mutable()
    idx, (o,) = index_of([m])
    Mutable.h = 11
    assert idx.get_by_attribute(a=10) == [o]
    assert idx.get_by_attribute(a=11) == []
    Mutable.h = 10


def test_value_object_identity_kept_on_read():
    v = 2.5
    o = Indexable(a=v)
    idx = Index()
    idx.add_object(o)
    assert o.a is v
    assert idx.get_by_attribute(a=2.5)[0].a is v


def test_int_and_float_with_equal_hash_are_one_key():
    v_int, v_float = 2**62, float(2**62)
    assert hash(v_int) == hash(v_float)
    idx, objects = index_of([v_int, v_float])
    assert idx.get_by_attribute(a=v_int) == objects


def test_refcount_of_values_released_with_expression():
    v = Plain()
    before = sys.getrefcount(v)
    expr = Q.eq("a", v)
    assert sys.getrefcount(v) > before
    del expr
    Index()  # any later call drains a deferred release
    assert sys.getrefcount(v) == before
