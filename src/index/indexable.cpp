#include "indexable.h"

#include <algorithm>
#include <new>

#include "arguments.h"
#include "class_registry.h"
#include "index.h"

namespace quillmarsh {
namespace {

std::atomic<std::uint64_t> NEXT_INDEXABLE_ID{1};

// Released instances of exactly the Indexable class, for reuse.
constexpr std::size_t FREE_LIST_CAPACITY = 512;
std::mutex FREE_LIST_MUTEX;
std::vector<void*> FREE_LIST;

LazyClass& indexable_class();

// Locks an object's index list; a failure escaping while it is held marks the
// list abandoned, and every later taker fails.
class IndexListLock {
public:
    explicit IndexListLock(IndexList& list)
        : lock_(list.mutex), list_(list), exceptions_on_entry_(std::uncaught_exceptions()) {
        check(!list.abandoned, "the index list of an object was abandoned in failure");
    }
    ~IndexListLock() {
        if (std::uncaught_exceptions() > exceptions_on_entry_) list_.abandoned = true;
    }
    IndexListLock(const IndexListLock&) = delete;
    IndexListLock& operator=(const IndexListLock&) = delete;

private:
    std::lock_guard<TinyMutex> lock_;
    IndexList& list_;
    int exceptions_on_entry_;
};

bool same_core(const WeakCore& a, const CoreRef& b) { return !a.owner_before(b) && !b.owner_before(a); }

// What an assignment replaced: the old value, or the old map with it.
// Dropping either may release Python objects and so run their __del__,
// which may assign to the same object again: it is dropped only once the
// object's list lock is released. (Under the filing lock, releases are
// queued until that lock is released too.)
struct Replaced {
    PyValue value;
    AttributeSnapshot map;
};

// Publishes the object's map with name set to value. A map that no reader
// shares (the usual case once filing is done) has the value replaced in place
// instead of being copied: the copy would allocate and take and give back a
// share of every other value.
[[nodiscard]] Replaced publish(IndexableObject* self, const SmallString& name, PyValue value) {
    if (self->attributes.replace_in_place_holding_gil(name.view(), value)) return Replaced{std::move(value), {}};
    AttributeSnapshot next = AttributeSnapshot::of(self->attributes.current_holding_gil().with(name, std::move(value)));
    return Replaced{{}, self->attributes.exchange_holding_gil(std::move(next))};
}

// Cores to update, each with its depth below its top index.
using CoresByDepth = absl::InlinedVector<std::pair<std::size_t, CoreRef>, 2>;

// Orders cores by depth, keeping list order among equals. An object is
// usually in one or two indexes: a lone core needs no depth, and a few are
// sorted in place, where a stable sort would allocate a buffer on every
// assignment.
void shallowest_first(CoresByDepth& cores) {
    constexpr std::size_t INSERTION_SORT_MAX = 16;
    if (cores.size() < 2) return;
    for (auto& [depth, core] : cores) depth = nesting_depth_of(core);
    if (cores.size() > INSERTION_SORT_MAX) {
        std::stable_sort(cores.begin(), cores.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return;
    }
    for (std::size_t i = 1; i < cores.size(); ++i) {
        for (std::size_t j = i; j > 0 && cores[j].first < cores[j - 1].first; --j) std::swap(cores[j], cores[j - 1]);
    }
}

// Files the assignment in every live core that holds the object.
// - Every core is checked first, so an assignment that would nest too deep or
//   repeat an id is refused before any index changes.
// - Shallower cores go first: unfiling the old value from a parent can take
//   the object out of a nested core (using the object's still unchanged map),
//   which must happen before that nested core files the new value.
// - A core that joins the list while this runs (nested registration reaching
//   the object itself, as in `o.a = o`) filed the old map and is updated too.
void update_indexes(IndexableObject* self, const AttributeMap& current, const SmallString& name,
                    const PyValue& value) {
    PyObject* object = reinterpret_cast<PyObject*>(self);
    // Only an Indexable value files anything in nested indexes: only then can
    // the assignment nest too deep, or add cores to this object's list.
    bool nests = value.is_indexable();
    if (nests) {
        for (const CoreRef& core : live_indexes(object)) check_nested_update(core, object, self->id, name, value);
    }
    absl::InlinedVector<const IndexCore*, 2> updated;
    for (bool first_round = true; first_round || nests; first_round = false) {
        CoresByDepth pending;
        for (CoreRef& core : live_indexes(object)) {
            if (std::find(updated.begin(), updated.end(), core.get()) != updated.end()) continue;
            pending.emplace_back(0, std::move(core));
        }
        if (pending.empty()) return;
        shallowest_first(pending);
        for (const auto& [depth, core] : pending) {
            updated.push_back(core.get());
            update_attribute(core, object, self->id, name, current.get(name), value);
        }
    }
}

// Publishing copies every pair of the current map, taking a share of each
// value's box. The pairs are read anyway to find the old value; asked for
// then, the boxes arrive while the indexes are updated instead of one after
// another under the share increments.
void prefetch_boxes(const AttributeMap& current) {
    current.for_each([](const SmallString&, const PyValue& v) { v.obj.prefetch(); });
}

void assign(IndexableObject* self, const SmallString& name, PyValue value) {
    {
        Replaced replaced;  // declared first, so dropped after the lock is released
        IndexListLock lock(self->indexes);
        if (!self->indexes.filed) {
            replaced = publish(self, name, std::move(value));
            return;
        }
    }
    // Short work: the interpreter lock is kept unless a lock has to be waited for.
    FilingLock filing;
    // A filed object's map is published only here, under the filing lock, so
    // it stays this one until the publish below. Its share is given back
    // first, so that an unshared map can change in place.
    {
        const AttributeSnapshot current = self->attributes.load();
        prefetch_boxes(*current);
        update_indexes(self, *current, name, value);
    }
    Replaced replaced = publish(self, name, std::move(value));
}

// --- Python slots ---

AttributeMap attributes_from_kwargs(PyObject* kwargs) {
    AttributeMap map;
    if (kwargs == nullptr || kwargs == Py_None) return map;
    if (!PyDict_Check(kwargs)) {
        convert_argument("kwargs", [&]() -> int { raise_wrong_type(kwargs, DICT_KIND); });
    }
    map.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(kwargs)));
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &length) : nullptr;
        if (text == nullptr) {
            PyErr_Clear();
            continue;
        }
        map.insert(SmallString(std::string_view(text, static_cast<std::size_t>(length))), PyValue::from_borrowed(value));
    }
    return map;
}

PyObject* indexable_new(PyTypeObject* type, PyObject*, PyObject* kwargs) {
    return guarded([&] {
        AttributeSnapshot map = AttributeSnapshot::of(attributes_from_kwargs(kwargs));
        ItemId id = take_next_id();
        PyRef instance = checked_new(type->tp_alloc(type, 0));
        auto* self = as_indexable(instance.get());
        new (&self->access) AccessCounter();
        new (&self->indexes) IndexList();
        new (&self->attributes) AttributeHandle(std::move(map));
        self->id = id;
        return instance;
    });
}

void indexable_dealloc(PyObject* o) {
    {
        DeallocScope scope;
        auto* self = as_indexable(o);
        self->attributes.~AttributeHandle();
        self->indexes.~IndexList();
        self->access.~AccessCounter();
    }
    PyTypeObject* type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type);
    drain_deferred_releases();
}

PyObject* indexable_alloc(PyTypeObject* type, Py_ssize_t items) {
    if (items == 0 && type == indexable_class().get()) {
        void* memory = nullptr;
        {
            std::lock_guard lock(FREE_LIST_MUTEX);
            if (!FREE_LIST.empty()) {
                memory = FREE_LIST.back();
                FREE_LIST.pop_back();
            }
        }
        if (memory != nullptr) {
            std::memset(memory, 0, static_cast<std::size_t>(type->tp_basicsize));
            return PyObject_Init(static_cast<PyObject*>(memory), type);
        }
    }
    return PyType_GenericAlloc(type, items);
}

void indexable_free(void* memory) {
    {
        std::lock_guard lock(FREE_LIST_MUTEX);
        if (FREE_LIST.size() + 1 < FREE_LIST_CAPACITY) {
            if (FREE_LIST.capacity() == 0) FREE_LIST.reserve(FREE_LIST_CAPACITY);
            FREE_LIST.push_back(memory);
            return;
        }
    }
    PyObject_Free(memory);
}

// The AttributeError of a read that found nothing, set and returned as a
// failure without throwing: a miss is everyday control flow in Python
// (hasattr, getattr with a default, libraries probing for optional hooks
// such as numpy's __array__), and unwinding a C++ exception for each one
// cost most of ten microseconds.
PyRef attribute_not_found(PyObject* name) {
    PyErr_Clear();
    PyErr_SetObject(PyExc_AttributeError, name);
    return PyRef();
}

// The generic lookup (type attributes, then the instance dictionary) asked
// not to raise for a miss, so that no message is formatted just to be
// replaced by attribute_not_found. The entry point with the suppress flag is
// the one CPython's own getattr-with-default uses; it has no public name in
// 3.13, the only version this module is built for.
PyRef generic_attribute(PyObject* o, PyObject* name) {
    PyObject* found = _PyObject_GenericGetAttrWithDict(o, name, nullptr, 1);
    if (found != nullptr) return PyRef::steal(found);
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError)) return PyRef();  // left set for the caller
    return attribute_not_found(name);
}

PyObject* indexable_getattro(PyObject* o, PyObject* name) {
    return guarded([&]() -> PyRef {
        UncountedSharedAccess access(as_indexable(o)->access);
        if (!PyUnicode_Check(name)) return checked_new(PyObject_GenericGetAttr(o, name));
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(name, &length);
        if (text == nullptr) return attribute_not_found(name);
        // Read in place: nothing between here and the new reference can run
        // Python code that would assign to the object.
        if (const PyValue* value = attributes_holding_gil(o).get(std::string_view(text, static_cast<std::size_t>(length)))) {
            return value->obj.new_ref();
        }
        return generic_attribute(o, name);
    });
}

int indexable_setattro(PyObject* o, PyObject* name, PyObject* value) {
    return guarded_status([&] {
        auto* self = as_indexable(o);
        UncountedSharedAccess access(self->access);
        if (value == nullptr) raise(PyExc_AttributeError, "can't delete attribute");
        SmallString attribute = convert_argument("name", [&] { return small_string_of(name); });
        assign(self, attribute, PyValue::from_borrowed(value));
    });
}

PyObject* indexable_repr(PyObject* o) {
    return guarded([&] {
        UncountedSharedAccess access(as_indexable(o)->access);
        return checked_new(PyUnicode_FromFormat("<Indexable with %zu attributes>", snapshot_of(o)->len()));
    });
}

PyObject* indexable_dir(PyObject* o, PyObject*) {
    return guarded([&] {
        UncountedSharedAccess access(as_indexable(o)->access);
        PyRef names = checked_new(PyList_New(0));
        snapshot_of(o)->for_each([&](const SmallString& name, const PyValue&) {
            std::string_view text = name.view();
            PyRef item = checked_new(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
            if (PyList_Append(names.get(), item.get()) < 0) throw_python_error();
        });
        PyRef builtins = checked_new(PyImport_ImportModule("builtins"));
        PyRef object_type = checked_new(PyObject_GetAttrString(builtins.get(), "object"));
        PyRef generic = checked_new(PyObject_CallMethod(object_type.get(), "__dir__", "O", o));
        if (!PyList_Check(generic.get())) raise_wrong_type(generic.get(), LIST_KIND);
        PyRef all = checked_new(PySequence_Concat(names.get(), generic.get()));
        return all;
    });
}

PyMethodDef INDEXABLE_METHODS[] = {
    {"__dir__", indexable_dir, METH_NOARGS, "__dir__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot INDEXABLE_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("Indexable(*_args, **kwargs)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(indexable_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(indexable_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(indexable_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(indexable_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(indexable_setattro)},
    {Py_tp_alloc, reinterpret_cast<void*>(indexable_alloc)},
    {Py_tp_free, reinterpret_cast<void*>(indexable_free)},
    {Py_tp_methods, INDEXABLE_METHODS},
    {0, nullptr},
};

PyType_Spec INDEXABLE_SPEC = {
    "builtins.Indexable",
    static_cast<int>(sizeof(IndexableObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    INDEXABLE_SLOTS,
};

LazyClass& indexable_class() {
    static LazyClass lazy(&INDEXABLE_SPEC, "Indexable");
    return lazy;
}

}  // namespace

PyTypeObject* indexable_type() {
    PyTypeObject* type = indexable_class().get();
    set_indexable_type_for_values(type);
    return type;
}

PyTypeObject* create_indexable_class() {
    PyTypeObject* type = indexable_class().create();
    set_indexable_type_for_values(type);
    return type;
}

bool is_indexable(PyObject* o) { return PyObject_TypeCheck(o, indexable_class().get()); }

PyObject* indexable_argument(PyObject* o) {
    if (!is_indexable(o)) raise_wrong_type(o, "Indexable");
    return o;
}

namespace {

// The address of the entry's core, or null when it is gone or is the placeholder.
const IndexCore* live_address(const WeakCore& entry, const IndexCore* placeholder) {
    CoreRef alive = entry.lock();
    return alive && alive.get() != placeholder ? alive.get() : nullptr;
}

using IndexEntries = decltype(IndexList::entries);

// Orders the entries by their cores' addresses, given in list order.
void sort_by_address(IndexEntries& entries, absl::InlinedVector<const IndexCore*, 4>& addresses) {
    const std::less<const IndexCore*> before;
    if (entries.size() <= 20) {
        for (std::size_t i = 1; i < entries.size(); ++i) {
            for (std::size_t j = i; j > 0 && before(addresses[j], addresses[j - 1]); --j) {
                std::swap(addresses[j], addresses[j - 1]);
                std::swap(entries[j], entries[j - 1]);
            }
        }
        return;
    }
    std::vector<std::size_t> order(entries.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return before(addresses[a], addresses[b]); });
    IndexEntries sorted;
    sorted.reserve(entries.size());
    for (std::size_t k : order) sorted.push_back(std::move(entries[k]));
    entries = std::move(sorted);
}

}  // namespace

// Drops the entries whose core is gone (or is the placeholder), adds `core`
// when it is not listed, and orders the entries by core address. The list is
// edited in place: each entry is locked once, for its address, and kept
// entries are moved rather than copied, so no weak count changes for them
// and a list that has room keeps its storage.
AttributeSnapshot add_index(PyObject* o, const CoreRef& core) {
    IndexList& list = as_indexable(o)->indexes;
    IndexListLock lock(list);
    list.filed = true;
    const IndexCore* placeholder = placeholder_index();
    auto& entries = list.entries;
    absl::InlinedVector<const IndexCore*, 4> addresses;
    bool listed = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        listed = listed || same_core(entries[i], core);
        const IndexCore* address = live_address(entries[i], placeholder);
        if (address == nullptr) continue;
        if (kept != i) entries[kept] = std::move(entries[i]);
        addresses.push_back(address);
        ++kept;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    if (!listed && core.get() != placeholder) {
        entries.push_back(core);
        addresses.push_back(core.get());
    }
    sort_by_address(entries, addresses);
    return snapshot_of(o);
}

LiveCores live_indexes(PyObject* o) {
    IndexList& list = as_indexable(o)->indexes;
    IndexListLock lock(list);
    LiveCores cores;
    cores.reserve(list.entries.size());
    for (const WeakCore& entry : list.entries) {
        if (CoreRef core = entry.lock()) cores.push_back(std::move(core));
    }
    return cores;
}

ItemId take_next_id() {
    return static_cast<ItemId>(NEXT_INDEXABLE_ID.fetch_add(1, std::memory_order_relaxed));
}

void set_next_indexable_id(std::uint64_t next) { NEXT_INDEXABLE_ID.store(next, std::memory_order_relaxed); }

const IndexCore* placeholder_index() {
    static const CoreRef PLACEHOLDER_INDEX = IndexCore::create();
    return PLACEHOLDER_INDEX.get();
}

}  // namespace quillmarsh
