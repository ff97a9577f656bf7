"""Module entry, class registration, signatures and sum_as_string."""

import enum
import importlib
import inspect
import json
import os
import re
import subprocess
import sys
import textwrap
import weakref

import pytest

import Quillmarsh
from Quillmarsh import FilteredIndex, Index, Indexable, PyQueryExpr, sum_as_string

CLASSES = [Index, Indexable, FilteredIndex, PyQueryExpr]
CLASS_NAMES = ["Index", "Indexable", "FilteredIndex", "PyQueryExpr"]


def a_filtered_index():
    return Index().reduced(a=1)


def a_query():
    return PyQueryExpr.eq("a", 1)


INSTANCE_FACTORIES = {
    "Index": Index,
    "Indexable": Indexable,
    "FilteredIndex": a_filtered_index,
    "PyQueryExpr": a_query,
}


# --- module object -----------------------------------------------------------


def test_module_name_and_doc():
    assert Quillmarsh.__name__ == "Quillmarsh"
    assert isinstance(Quillmarsh.__doc__, str) and Quillmarsh.__doc__.strip()


def test_public_names():
    public = {name for name in vars(Quillmarsh) if not name.startswith("_")}
    assert public == {"sum_as_string", "Index", "Indexable", "FilteredIndex", "PyQueryExpr"}


def test_module_body_adds_in_order():
    order = [name for name in vars(Quillmarsh) if name in {"sum_as_string", *CLASS_NAMES}]
    assert order == ["sum_as_string", "Index", "Indexable", "FilteredIndex", "PyQueryExpr"]


def test_second_import_yields_identical_module():
    original = sys.modules["Quillmarsh"]
    index_class = original.Index
    try:
        del sys.modules["Quillmarsh"]
        again = importlib.import_module("Quillmarsh")
        assert again is original
        assert again.Index is index_class
        assert sys.modules["Quillmarsh"] is original
    finally:
        sys.modules["Quillmarsh"] = original


def test_second_import_leaves_classes_usable():
    original = sys.modules["Quillmarsh"]
    try:
        del sys.modules["Quillmarsh"]
        again = importlib.import_module("Quillmarsh")
        idx = again.Index()
        o = Indexable(a=1)
        idx.add_object(o)
        assert idx.get_by_attribute(a=1) == [o]
    finally:
        sys.modules["Quillmarsh"] = original


# --- sub-interpreters ----------------------------------------------------------

_SUBINTERPRETER_SCRIPT = textwrap.dedent(
    """
    import json, sys
    sys.path.insert(0, {module_dir!r})
    import Quillmarsh                      # the main interpreter imports first
    import _interpreters

    results = {{}}
    for config in ("legacy", "isolated"):
        out = {out_path!r} + "." + config
        code = (
            "import json, sys\\n"
            "sys.path.insert(0, " + repr({module_dir!r}) + ")\\n"
            "try:\\n"
            "    import Quillmarsh\\n"
            "except BaseException as e:\\n"
            "    r = [type(e).__name__, str(e)]\\n"
            "else:\\n"
            "    r = ['ok', '']\\n"
            "open(" + repr(out) + ", 'w').write(json.dumps(r))\\n"
        )
        interp = _interpreters.create(config)
        try:
            failure = _interpreters.run_string(interp, code)
        finally:
            _interpreters.destroy(interp)
        with open(out) as f:
            results[config] = json.load(f)
        results[config + "_run_failure"] = None if failure is None else str(failure)

    # The first interpreter keeps a working module, and importing it again
    # still gives the same object.
    first = sys.modules.pop("Quillmarsh")
    import Quillmarsh as again
    results["same_module"] = again is first
    results["sum"] = again.sum_as_string(2, 3)
    o = again.Indexable(a=1)
    idx = again.Index()
    idx.add_object(o)
    results["lookup"] = idx.get_by_attribute(a=1) == [o]
    print(json.dumps(results))
    """
)


@pytest.fixture(scope="module")
def subinterpreter_results(tmp_path_factory):
    try:
        import _interpreters  # noqa: F401
    except ImportError:
        pytest.skip("_interpreters is not available")
    module_dir = os.path.dirname(Quillmarsh.__file__)
    out_path = str(tmp_path_factory.mktemp("subinterp") / "result")
    script = _SUBINTERPRETER_SCRIPT.format(module_dir=module_dir, out_path=out_path)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    if proc.returncode != 0:
        # Reported by each test below rather than as a fixture error.
        return {"crash": f"exit status {proc.returncode}: {proc.stderr[-2000:]}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def no_crash(results):
    assert "crash" not in results, results["crash"]


@pytest.mark.parametrize("config", ["legacy", "isolated"])
def test_subinterpreter_import_is_refused(subinterpreter_results, config):
    no_crash(subinterpreter_results)
    kind, message = subinterpreter_results[config]
    assert kind == "ImportError", (kind, message)
    assert re.search(r"sub-?interpreters", message, re.IGNORECASE), message
    assert subinterpreter_results[config + "_run_failure"] is None


def test_subinterpreter_refusal_is_the_modules_own(subinterpreter_results):
    # The legacy configuration lets CPython call PyInit_Quillmarsh in the
    # sub-interpreter; the refusal then comes from the module itself.
    no_crash(subinterpreter_results)
    kind, message = subinterpreter_results["legacy"]
    assert kind == "ImportError"
    assert "Quillmarsh" in message


def test_first_interpreter_unaffected_by_subinterpreter_refusal(subinterpreter_results):
    no_crash(subinterpreter_results)
    assert subinterpreter_results["same_module"] is True
    assert subinterpreter_results["sum"] == "5"
    assert subinterpreter_results["lookup"] is True


# --- classes -----------------------------------------------------------------


@pytest.mark.parametrize("cls, name", list(zip(CLASSES, CLASS_NAMES)))
def test_class_name_and_module(cls, name):
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert getattr(Quillmarsh, name) is cls


@pytest.mark.parametrize("cls", CLASSES, ids=CLASS_NAMES)
def test_class_derives_directly_from_object(cls):
    assert cls.__bases__ == (object,)
    assert cls.__mro__ == (cls, object)


@pytest.mark.parametrize("cls", CLASSES, ids=CLASS_NAMES)
def test_class_has_no_dict_or_weakref_slot(cls):
    assert "__dict__" not in vars(cls)
    assert "__weakref__" not in vars(cls)
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_instances_have_no_dict_and_no_weakref(name):
    instance = INSTANCE_FACTORIES[name]()
    assert type(instance) is getattr(Quillmarsh, name)
    with pytest.raises(AttributeError):
        instance.__dict__
    with pytest.raises(TypeError):
        vars(instance)
    with pytest.raises(TypeError):
        weakref.ref(instance)


def test_indexable_can_be_subclassed():
    class Item(Indexable):
        pass

    item = Item(a=1)
    assert isinstance(item, Indexable)
    assert item.a == 1


@pytest.mark.parametrize("cls", [Index, FilteredIndex, PyQueryExpr], ids=["Index", "FilteredIndex", "PyQueryExpr"])
def test_other_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls, name", [(FilteredIndex, "FilteredIndex"), (PyQueryExpr, "PyQueryExpr")])
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda c: c(), id="no-args"),
        pytest.param(lambda c: c(1, 2), id="positional"),
        pytest.param(lambda c: c(a=1), id="keyword"),
        pytest.param(lambda c: c.__new__(c), id="__new__"),
    ],
)
def test_no_constructor(cls, name, call):
    with pytest.raises(TypeError) as info:
        call(cls)
    assert type(info.value) is TypeError
    assert str(info.value) == f"No constructor defined for {name}"


@pytest.mark.parametrize(
    "factory, cls",
    [
        (Index, Index),
        (Indexable, Indexable),
        (a_filtered_index, FilteredIndex),
        (a_query, PyQueryExpr),
        (lambda: Index().reduced_query(a_query()), FilteredIndex),
        (lambda: a_filtered_index().rebase(), Index),
    ],
)
def test_results_are_instances_of_registered_classes(factory, cls):
    assert type(factory()) is cls


@pytest.mark.parametrize(
    "cls, methods",
    [
        (
            Index,
            [
                "collect",
                "reduced",
                "reduce",
                "get_by_attribute",
                "add_object_many",
                "add_object",
                "reduced_query",
                "union_with",
            ],
        ),
        (Indexable, []),
        (FilteredIndex, ["reduced", "reduced_query", "collect", "rebase"]),
        (PyQueryExpr, ["eq", "ne", "gt", "ge", "le", "bt", "lt", "in_", "and_", "or_", "not_"]),
    ],
    ids=CLASS_NAMES,
)
def test_methods_in_registration_order(cls, methods):
    assert [name for name in vars(cls) if not name.startswith("_")] == methods


def test_indexable_defines_dir():
    assert "__dir__" in vars(Indexable)


@pytest.mark.parametrize("name", ["eq", "ne", "gt", "ge", "le", "bt", "lt", "in_", "and_", "or_", "not_"])
def test_query_constructors_are_static(name):
    assert isinstance(vars(PyQueryExpr)[name], staticmethod)


# --- signature texts -----------------------------------------------------------

SIGNATURES = [
    ("Index", lambda: Index, "()"),
    ("Indexable", lambda: Indexable, "(*_args, **kwargs)"),
    ("Index.collect", lambda: Index.collect, "($self)"),
    ("FilteredIndex.collect", lambda: FilteredIndex.collect, "($self)"),
    ("FilteredIndex.rebase", lambda: FilteredIndex.rebase, "($self)"),
    ("Indexable.__dir__", lambda: Indexable.__dir__, "($self)"),
    ("Index.reduced", lambda: Index.reduced, "($self, **kwargs)"),
    ("Index.reduce", lambda: Index.reduce, "($self, **kwargs)"),
    ("Index.get_by_attribute", lambda: Index.get_by_attribute, "($self, **kwargs)"),
    ("FilteredIndex.reduced", lambda: FilteredIndex.reduced, "($self, **kwargs)"),
    ("Index.add_object_many", lambda: Index.add_object_many, "($self, objs)"),
    ("Index.add_object", lambda: Index.add_object, "($self, py_ref)"),
    ("Index.reduced_query", lambda: Index.reduced_query, "($self, query)"),
    ("FilteredIndex.reduced_query", lambda: FilteredIndex.reduced_query, "($self, query)"),
    ("Index.union_with", lambda: Index.union_with, "($self, other)"),
    ("PyQueryExpr.eq", lambda: PyQueryExpr.eq, "(attr, value)"),
    ("PyQueryExpr.ne", lambda: PyQueryExpr.ne, "(attr, value)"),
    ("PyQueryExpr.gt", lambda: PyQueryExpr.gt, "(attr, value)"),
    ("PyQueryExpr.ge", lambda: PyQueryExpr.ge, "(attr, value)"),
    ("PyQueryExpr.le", lambda: PyQueryExpr.le, "(attr, value)"),
    ("PyQueryExpr.lt", lambda: PyQueryExpr.lt, "(attr, value)"),
    ("PyQueryExpr.bt", lambda: PyQueryExpr.bt, "(attr, lower, upper)"),
    ("PyQueryExpr.in_", lambda: PyQueryExpr.in_, "(attr, values)"),
    ("PyQueryExpr.and_", lambda: PyQueryExpr.and_, "(*exprs)"),
    ("PyQueryExpr.or_", lambda: PyQueryExpr.or_, "(*exprs)"),
    ("PyQueryExpr.not_", lambda: PyQueryExpr.not_, "(exprs)"),
    ("sum_as_string", lambda: sum_as_string, "(a, b)"),
]


@pytest.mark.parametrize("name, get, signature", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_text_signature(name, get, signature):
    assert get().__text_signature__ == signature


@pytest.mark.parametrize(
    "name, get, signature",
    [s for s in SIGNATURES if s[0] != "sum_as_string"],
    ids=[s[0] for s in SIGNATURES if s[0] != "sum_as_string"],
)
def test_no_documentation_beyond_signature(name, get, signature):
    assert not get().__doc__


@pytest.mark.parametrize(
    "get, expected",
    [
        (lambda: Index, "()"),
        (lambda: Indexable, "(*_args, **kwargs)"),
        (lambda: Index.add_object, "(self, /, py_ref)"),
        (lambda: Index.reduced, "(self, /, **kwargs)"),
        (lambda: PyQueryExpr.bt, "(attr, lower, upper)"),
        (lambda: PyQueryExpr.and_, "(*exprs)"),
        (lambda: sum_as_string, "(a, b)"),
    ],
)
def test_inspect_signature(get, expected):
    assert str(inspect.signature(get())) == expected


@pytest.mark.parametrize("cls", [FilteredIndex, PyQueryExpr], ids=["FilteredIndex", "PyQueryExpr"])
def test_classes_without_constructor_have_no_doc(cls):
    assert cls.__doc__ is None
    assert cls.__text_signature__ is None


def test_static_constructors_reachable_through_instance():
    q = a_query()
    assert q.eq.__text_signature__ == "(attr, value)"
    assert type(q.not_(q)) is PyQueryExpr


# --- sum_as_string -------------------------------------------------------------


def test_sum_as_string_doc():
    assert sum_as_string.__doc__ == "Formats the sum of two numbers as string."
    assert sum_as_string.__name__ == "sum_as_string"
    assert sum_as_string.__self__ is Quillmarsh


class HasIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Small(enum.IntEnum):
    SEVEN = 7


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((2, 3), {}, "5"),
        ((0, 0), {}, "0"),
        ((1, 0), {}, "1"),
        ((4294967295, 0), {}, "4294967295"),
        ((4294967295, 1), {}, "0"),
        ((4294967295, 4294967295), {}, "4294967294"),
        ((2147483648, 2147483648), {}, "0"),
        ((True, 2), {}, "3"),
        ((False, False), {}, "0"),
        ((True, True), {}, "2"),
        ((), {"a": 2, "b": 3}, "5"),
        ((), {"b": 3, "a": 2}, "5"),
        ((2,), {"b": 40}, "42"),
        ((HasIndex(5), HasIndex(6)), {}, "11"),
        ((Small.SEVEN, 1), {}, "8"),
        ((HasIndex(4294967295), 1), {}, "0"),
    ],
)
def test_sum_as_string_values(args, kwargs, expected):
    result = sum_as_string(*args, **kwargs)
    assert type(result) is str
    assert result == expected


OUT_OF_RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "args",
    [
        (4294967296, 0),
        (0, 4294967296),
        (2**63, 0),
        (2**64 - 1, 0),
        (HasIndex(4294967296), 0),
    ],
)
def test_sum_as_string_out_of_32_bits(args):
    with pytest.raises(OverflowError) as info:
        sum_as_string(*args)
    assert type(info.value) is OverflowError
    assert str(info.value) == OUT_OF_RANGE


@pytest.mark.parametrize(
    "args",
    [(-1, 0), (0, -1), (2**64, 0), (0, 2**100), (-(2**70), 0), (HasIndex(-1), 0)],
)
def test_sum_as_string_cpython_overflow_passes_unwrapped(args):
    with pytest.raises(OverflowError) as info:
        sum_as_string(*args)
    message = str(info.value)
    assert not message.startswith("argument ")
    assert message != OUT_OF_RANGE


@pytest.mark.parametrize(
    "args, message",
    [
        ((1.5, 1), "argument 'a': 'float' object cannot be interpreted as an integer"),
        ((1, 1.5), "argument 'b': 'float' object cannot be interpreted as an integer"),
        (("1", 2), "argument 'a': 'str' object cannot be interpreted as an integer"),
        ((1, None), "argument 'b': 'NoneType' object cannot be interpreted as an integer"),
        ((1.5, "x"), "argument 'a': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_sum_as_string_type_errors_name_the_argument(args, message):
    with pytest.raises(TypeError) as info:
        sum_as_string(*args)
    assert type(info.value) is TypeError
    assert str(info.value) == message


def test_sum_as_string_a_is_converted_before_b():
    with pytest.raises(OverflowError):
        sum_as_string(2**64, "not an int")
