"""Type information for Quillmarsh, a fast, thread-safe in-memory index over
your own Python objects.

The module itself is compiled; this file describes its Python surface:

* ``Indexable`` -- base class of the objects you index. Attributes live in a
  native map; assigning one moves the object in every index that holds it.
* ``Index`` -- holds ``Indexable`` objects and answers keyword lookups and
  query trees.
* ``FilteredIndex`` -- a fixed selection of an index (a "view"), narrowed
  further, listed, or rebuilt into a standalone ``Index``.
* ``PyQueryExpr`` -- immutable query trees built with static constructors.

Failures of an internal check raise ``Quillmarsh.InternalFailure``, which
derives from ``BaseException`` (not ``Exception``) and is not a module
attribute; catch it with ``except BaseException`` if you must.
"""

from collections.abc import Sequence
from typing import Any, NoReturn, Self, SupportsIndex, final

from typing_extensions import disjoint_base

@disjoint_base
class Indexable:
    """Base class for objects that live in indexes.

    Keyword arguments of the constructor become the object's attributes;
    positional arguments are ignored (a subclass ``__init__`` may use them).
    Every instance carries a process-wide id, taken at construction, which
    orders every list an index returns. Values are matched by their Python
    hash (``1``, ``1.0`` and ``True`` are one key); only exact ``int`` and
    ``float`` values are ordered; attributes whose names begin with ``_`` are
    stored but never indexed. A stored attribute hides a method or property
    of the same name, and attributes cannot be deleted.

    Declare attribute types with class-level annotations (no default value)
    to have them checked::

        class Order(Indexable):
            ref: str
            total: float
    """

    def __new__(cls, *_args: object, **kwargs: object) -> Self: ...
    def __getattribute__(self, name: str, /) -> Any: ...
    def __setattr__(self, name: str, value: object, /) -> None: ...
    def __delattr__(self, name: str, /) -> NoReturn:
        """Always raises ``AttributeError("can't delete attribute")``."""

    def __dir__(self) -> list[str]: ...
    def __repr__(self) -> str: ...

@final
class Index:
    """An index over ``Indexable`` objects.

    Lists of objects come back in ascending id order (the order in which the
    objects were created). A query and a writer (``add_object``,
    ``add_object_many``, ``reduce``, ``union_with``), or two writers, on the
    same ``Index`` from two threads at once raise ``RuntimeError`` ("Already
    borrowed", "Already mutably borrowed") instead of waiting.
    """

    def __new__(cls) -> Self: ...
    def add_object(self, py_ref: Indexable) -> None:
        """File one object; registering it again changes nothing."""

    def add_object_many(self, objs: Sequence[Indexable]) -> None:
        """File every object of a sequence (a list, a tuple; not a ``str``)."""

    def get_by_attribute(self, **kwargs: object) -> list[Indexable]:
        """The objects whose attribute equals the keyword's value for every keyword.

        A ``str`` value is one value; any other iterable (list, tuple, set,
        range, generator) means "any of these". No keywords give ``[]``.
        """

    def reduce(self, **kwargs: object) -> None:
        """Narrow the index itself in place to the objects matching the keywords.

        Afterwards value lookups find only those objects, until an attribute
        of an object is assigned again; range conditions, dotted paths and
        ``collect()`` still see every object.
        """

    def reduced(self, **kwargs: object) -> FilteredIndex:
        """A view of the objects matching the keywords; the index is unchanged."""

    def reduced_query(self, query: PyQueryExpr) -> FilteredIndex:
        """A view of the objects for which ``query`` holds."""

    def collect(self) -> list[Indexable]:
        """Every object the index holds."""

    def union_with(self, other: Index) -> None:
        """Merge into this index's value sets the ids that ``other`` files
        under the same values (only ids this index holds)."""

@final
class FilteredIndex:
    """A fixed selection of an index, made by ``reduced`` or ``reduced_query``.

    The selection never changes; conditions are evaluated against the
    current attribute values of the index the view came from.
    There is no public constructor.
    """

    def reduced(self, **kwargs: object) -> FilteredIndex:
        """Narrow the view by keyword conditions (as ``Index.get_by_attribute``)."""

    def reduced_query(self, query: PyQueryExpr) -> FilteredIndex:
        """Narrow the view to the objects for which ``query`` holds."""

    def collect(self) -> list[Indexable]:
        """The selected objects."""

    def rebase(self) -> Index:
        """A new, standalone ``Index`` of the selected objects."""

@final
class PyQueryExpr:
    """An immutable query tree; build one with the static constructors.

    An attribute name may be a dotted path (``"ship_to.city"``) into
    attributes whose values are ``Indexable`` objects. Order conditions
    (``gt``, ``ge``, ``lt``, ``le``, ``bt``) only match ``int`` and ``float``
    attribute values. There is no public constructor.
    """

    @staticmethod
    def eq(attr: str, value: object) -> PyQueryExpr:
        """``attr`` equals ``value`` (by Python hash)."""

    @staticmethod
    def ne(attr: str, value: object) -> PyQueryExpr:
        """``attr`` does not equal ``value``; ``not_(eq(attr, value))``."""

    @staticmethod
    def gt(attr: str, value: float) -> PyQueryExpr:
        """``attr`` > ``value``."""

    @staticmethod
    def ge(attr: str, value: float) -> PyQueryExpr:
        """``attr`` >= ``value``."""

    @staticmethod
    def lt(attr: str, value: float) -> PyQueryExpr:
        """``attr`` < ``value``."""

    @staticmethod
    def le(attr: str, value: float) -> PyQueryExpr:
        """``attr`` <= ``value``."""

    @staticmethod
    def bt(attr: str, lower: float, upper: float) -> PyQueryExpr:
        """``lower`` <= ``attr`` <= ``upper``, both ends included."""

    @staticmethod
    def in_(attr: str, values: Sequence[object]) -> PyQueryExpr:
        """``attr`` equals one of ``values`` (a list, tuple or range; not a
        ``str``, set or iterator)."""

    @staticmethod
    def and_(*exprs: PyQueryExpr) -> PyQueryExpr:
        """Every one of ``exprs`` holds; with none, every object matches."""

    @staticmethod
    def or_(*exprs: PyQueryExpr) -> PyQueryExpr:
        """At least one of ``exprs`` holds; with none, nothing matches."""

    @staticmethod
    def not_(exprs: PyQueryExpr) -> PyQueryExpr:
        """``exprs`` (one expression) does not hold."""

    def __repr__(self) -> str: ...

def sum_as_string(a: SupportsIndex, b: SupportsIndex) -> str:
    """Formats the sum of two numbers as string.

    Both must fit in 32 unsigned bits (``OverflowError`` otherwise); the sum
    wraps modulo 2**32.
    """
