// The Python `Index` class: registration, lookups, reduce, union and views.
//
// Every method reads as: parse, take access, convert, run the core operation,
// convert the result. Methods that file (add_object, add_object_many, reduce,
// union_with) release the interpreter lock and take FilingLock; lookups keep
// the interpreter lock and take read locks only.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <utility>

#include "arguments.h"
#include "class_registry.h"
#include "filtered_index.h"
#include "index.h"
#include "indexable.h"
#include "keyword_query.h"
#include "py_query_expr.h"
#include "query.h"

namespace quillmarsh {
namespace {

IndexObject* as_index(PyObject* o) { return reinterpret_cast<IndexObject*>(o); }

LazyClass& index_class();

PyObject* index_argument(PyObject* o) {
    if (!PyObject_TypeCheck(o, index_class().get())) raise_wrong_type(o, "Index");
    return o;
}

// --- registration ---

void add_one(const CoreRef& core, PyObject* object) {
    ItemId id = id_of(object);
    PyShared handle = PyShared::borrow(object);
    FilingLock filing;
    check_id_is_free(*core->slots->read(), id, object);
    std::vector<Filing> filings{Filing{id, add_index(object, core)}};
    check_nested_filing(core, filings);
    register_object(core, id, StoredItem{std::move(handle), nullptr}, *filings[0].snapshot);
}

// Refuses a batch in which two different objects share an id, before anything changes.
void check_batch_ids(const SlotTable& slots, const std::vector<PyShared>& objects) {
    Bitmap seen;
    bool repeated = false;
    for (const PyShared& o : objects) {
        ItemId id = id_of(o.get());
        check_id_is_free(slots, id, o.get());
        if (seen.contains(id)) repeated = true;
        seen.add(id);
    }
    if (!repeated) return;
    absl::flat_hash_map<ItemId, PyObject*> first_holder;
    for (const PyShared& o : objects) {
        auto [it, created] = first_holder.try_emplace(id_of(o.get()), o.get());
        if (!created && it->second != o.get()) {
            throw PendingPythonError{PyExc_RuntimeError,
                                     "cannot file two different objects under id " + std::to_string(it->first) +
                                         " (object ids repeat after 2**32 objects)"};
        }
    }
}

// The lowest and highest id of a non-empty batch.
std::pair<ItemId, ItemId> id_range_of(const std::vector<Filing>& filings) {
    const auto [low, high] = std::minmax_element(filings.begin(), filings.end(),
                                                 [](const Filing& a, const Filing& b) { return a.id < b.id; });
    return {low->id, high->id};
}

void add_many(const CoreRef& core, std::vector<PyShared> objects) {
    WithoutGil released;
    FilingLock filing;
    check_batch_ids(*core->slots->read(), objects);
    std::vector<Filing> filings;
    filings.reserve(objects.size());
    for (const PyShared& o : objects) {
        UncountedSharedAccess access(as_indexable(o.get())->access, ALREADY_MUTABLY_BORROWED);
        filings.push_back(Filing{id_of(o.get()), add_index(o.get(), core)});
    }
    check_nested_filing(core, filings);
    {
        auto slots = core->slots->write();
        if (!filings.empty()) {
            const auto [low, high] = id_range_of(filings);
            slots->reserve(objects.size(), low, high);
        }
        for (PyShared& o : objects) {
            ItemId id = id_of(o.get());
            slots->store(id, StoredItem{std::move(o), nullptr});
        }
    }
    register_many(core, filings);
}

// --- reduce and union ---

void reduce_core(const CoreRef& core, const KeywordQuery& query) {
    WithoutGil released;
    FilingLock filing;
    WeakCore owner = core;
    auto map = core->attribute_map->write();
    Bitmap matching = evaluate_keyword_query(query, *map);
    HybridSet kept = HybridSet::from_bitmap(matching.copy());
    for (auto& [name, attribute] : *map) {
        attribute->value_table.intersect_all(kept);
    }
    matching.for_each([&](ItemId id) {
        auto slots = core->slots->read();
        const StoredItem* item = slots->find(id);
        if (item == nullptr) return;
        UncountedSharedAccess access(as_indexable(item->object.get())->access, ALREADY_MUTABLY_BORROWED);
        index_attributes(*map, owner, id, *snapshot_of(item->object.get()));
    });
}

// Unites the value sets of values both indexes hold. Ids this index does not
// hold are not merged, so no lookup ever meets an id without a stored object.
void union_cores(const CoreRef& core, const CoreRef& other) {
    WithoutGil released;
    FilingLock filing;
    auto map = core->attribute_map->write();
    auto other_map = other->attribute_map->read();
    Bitmap held = core->all_ids->read()->copy();
    HybridSet held_ids = HybridSet::from_bitmap(std::move(held));
    for (const auto& [name, theirs] : *other_map) {
        // Added like any attribute first filed here, so that a nested index made
        // under it later knows this core as its parent.
        QueryMap& ours = attribute_of(*map, core, name);
        ours.value_table.unite_from(theirs->value_table, held_ids);
    }
}

// --- Python methods ---

constexpr CallDescription NO_ARGUMENTS{"Index", "__new__"};
constexpr CallDescription REDUCED{"Index", "reduced", {}, 0, false, true};
constexpr CallDescription REDUCE{"Index", "reduce", {}, 0, false, true};
constexpr CallDescription GET_BY_ATTRIBUTE{"Index", "get_by_attribute", {}, 0, false, true};
constexpr CallDescription ADD_OBJECT_MANY{"Index", "add_object_many", {"objs"}, 1};
constexpr CallDescription ADD_OBJECT{"Index", "add_object", {"py_ref"}, 1};
constexpr CallDescription REDUCED_QUERY{"Index", "reduced_query", {"query"}, 1};
constexpr CallDescription UNION_WITH{"Index", "union_with", {"other"}, 1};

PyObject* index_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        parse(NO_ARGUMENTS, args, kwargs);
        return new_index(IndexCore::create());
    });
}

void index_dealloc(PyObject* o) {
    {
        DeallocScope scope;
        as_index(o)->core.~CoreRef();
        as_index(o)->access.~AccessCounter();
    }
    PyTypeObject* type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type);
    drain_deferred_releases();
}

PyObject* index_collect(PyObject* self, PyObject*) {
    return guarded([&] {
        SharedAccess access(as_index(self)->access);
        auto slots = as_index(self)->core->slots->read();
        const std::vector<ItemId> ids = slots->filled_ids();
        return list_objects(std::span<const ItemId>(ids), *slots);
    });
}

// The keyword methods take only keywords; `parse` refuses positional ones.
KeywordQuery keywords_of(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return keyword_query_from_call(args + PyVectorcall_NARGS(nargs), kwnames);
}

PyObject* index_reduced(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        parse(REDUCED, args, nargs, nullptr);
        SharedAccess access(as_index(self)->access);
        KeywordQuery query = keywords_of(args, nargs, kwnames);
        const CoreRef& core = as_index(self)->core;
        Bitmap selection = [&] {
            WithoutGil released;
            return evaluate_keyword_query(query, *core->attribute_map->read());
        }();
        return new_filtered_index(core->attribute_map, core->slots, std::move(selection));
    });
}

PyObject* index_reduce(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        parse(REDUCE, args, nargs, nullptr);
        ExclusiveAccess access(as_index(self)->access);
        KeywordQuery query = keywords_of(args, nargs, kwnames);
        reduce_core(as_index(self)->core, query);
        return none();
    });
}

PyObject* index_get_by_attribute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        parse(GET_BY_ATTRIBUTE, args, nargs, nullptr);
        SharedAccess access(as_index(self)->access);
        KeywordQuery query = keywords_of(args, nargs, kwnames);
        const CoreRef& core = as_index(self)->core;
        auto map = core->attribute_map->read();
        if (SingleEntry single = single_entry(query, *map); single.applies) {
            if (!single.ids) return checked_new(PyList_New(0));
            return list_objects(*single.ids, *core->slots->read());
        }
        const IdList ids = matching_ids(query, *map);
        return list_objects(std::span<const ItemId>(ids.data(), ids.size()), *core->slots->read());
    });
}

PyObject* index_add_object_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        ParsedCall call = parse(ADD_OBJECT_MANY, args, nargs, kwnames);
        ExclusiveAccess access(as_index(self)->access);
        auto objects = convert_argument("objs", [&] {
            return sequence_items(call[0], [](PyObject* o) { return PyShared::borrow(indexable_argument(o)); });
        });
        add_many(as_index(self)->core, std::move(objects));
        return none();
    });
}

PyObject* index_add_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        ParsedCall call = parse(ADD_OBJECT, args, nargs, kwnames);
        ExclusiveAccess access(as_index(self)->access);
        PyObject* object = convert_argument("py_ref", [&] { return indexable_argument(call[0]); });
        { UncountedSharedAccess object_access(as_indexable(object)->access); }
        add_one(as_index(self)->core, object);
        return none();
    });
}

PyObject* index_reduced_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        ParsedCall call = parse(REDUCED_QUERY, args, nargs, kwnames);
        SharedAccess access(as_index(self)->access);
        BorrowedQuery query = convert_argument("query", [&] { return borrowed_query_argument(call[0]); });
        QueryResult result = [&] {
            GilUntilLongWork released;
            return query_core(as_index(self)->core, *query);
        }();
        return new_filtered_index(std::move(result.attribute_map), std::move(result.slots), std::move(result.ids));
    });
}

PyObject* index_union_with(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        ParsedCall call = parse(UNION_WITH, args, nargs, kwnames);
        ExclusiveAccess access(as_index(self)->access);
        PyObject* other = convert_argument("other", [&] { return index_argument(call[0]); });
        SharedAccess other_access(as_index(other)->access);
        union_cores(as_index(self)->core, index_core_of(other));
        return none();
    });
}

PyMethodDef INDEX_METHODS[] = {
    {"collect", index_collect, METH_NOARGS, "collect($self)\n--\n\n"},
    {"reduced", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(index_reduced)), METH_FASTCALL | METH_KEYWORDS,
     "reduced($self, **kwargs)\n--\n\n"},
    {"reduce", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(index_reduce)), METH_FASTCALL | METH_KEYWORDS,
     "reduce($self, **kwargs)\n--\n\n"},
    {"get_by_attribute", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(index_get_by_attribute)),
     METH_FASTCALL | METH_KEYWORDS, "get_by_attribute($self, **kwargs)\n--\n\n"},
    {"add_object_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(index_add_object_many)),
     METH_FASTCALL | METH_KEYWORDS, "add_object_many($self, objs)\n--\n\n"},
    {"add_object", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(index_add_object)),
     METH_FASTCALL | METH_KEYWORDS, "add_object($self, py_ref)\n--\n\n"},
    {"reduced_query", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(index_reduced_query)),
     METH_FASTCALL | METH_KEYWORDS, "reduced_query($self, query)\n--\n\n"},
    {"union_with", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(index_union_with)),
     METH_FASTCALL | METH_KEYWORDS, "union_with($self, other)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot INDEX_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("Index()\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(index_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc)},
    {Py_tp_methods, INDEX_METHODS},
    {0, nullptr},
};

PyType_Spec INDEX_SPEC = {"builtins.Index", static_cast<int>(sizeof(IndexObject)), 0, Py_TPFLAGS_DEFAULT, INDEX_SLOTS};

LazyClass& index_class() {
    static LazyClass lazy(&INDEX_SPEC, "Index");
    return lazy;
}

}  // namespace

PyTypeObject* create_index_class() { return index_class().create(); }

const CoreRef& index_core_of(PyObject* o) { return as_index(index_argument(o))->core; }

PyRef new_index(CoreRef core) {
    PyRef instance = PyRef::steal(allocate_instance(index_class().get()));
    new (&as_index(instance.get())->access) AccessCounter();
    new (&as_index(instance.get())->core) CoreRef(std::move(core));
    return instance;
}

namespace {

// Each object is reached through its slot and then its header. The ids are
// resolved a chunk at a time, one chunk ahead of the references taken: while
// the references of one chunk are taken, the next chunk's slots have been
// read and its objects asked for, and the slots of the chunk after that are
// on their way. Many misses are in flight at once instead of being paid one
// after another, and each object has a whole chunk's time to arrive. The
// objects go to `list` from position `filled` on; a slot found empty (never
// expected) is skipped instead of leaving a hole. Returns the new count of
// items filled.
constexpr std::size_t CHUNK = 64;

Py_ssize_t append_objects(PyObject* list, Py_ssize_t filled, std::span<const ItemId> order, const SlotTable& slots) {
    std::array<std::array<PyObject*, CHUNK>, 2> resolved;
    auto chunk_at = [&](std::size_t start) { return order.subspan(start, std::min(CHUNK, order.size() - start)); };
    // A single chunk is resolved at once, with nothing further ahead to ask for.
    if (order.size() > CHUNK) slots.prefetch_addresses(order.first(std::min(order.size(), 2 * CHUNK)));
    slots.addresses(chunk_at(0), resolved[0].data());
    for (std::size_t start = 0, current = 0; start < order.size(); start += CHUNK, current ^= 1) {
        const std::size_t next = start + CHUNK;
        if (next + CHUNK < order.size()) slots.prefetch_addresses(chunk_at(next + CHUNK));
        if (next < order.size()) slots.addresses(chunk_at(next), resolved[current ^ 1].data());
        const std::size_t count = std::min(CHUNK, order.size() - start);
        for (PyObject* object : std::span<PyObject* const>(resolved[current].data(), count)) {
            if (object != nullptr) PyList_SET_ITEM(list, filled++, Py_NewRef(object));
        }
    }
    return filled;
}

// Shortens the list to the items filled, should any slot have been empty.
PyRef finish_list(PyRef list, Py_ssize_t filled) {
    if (filled < PyList_GET_SIZE(list.get())) Py_SET_SIZE(list.get(), filled);
    return list;
}

// A small set keeps the order its ids came in; the list is in id order.
PyRef list_small_set(const HybridSet& ids, const SlotTable& slots) {
    std::array<ItemId, HybridSet::SMALL_CAPACITY> order;
    std::size_t count = 0;
    ids.for_each([&](ItemId id) {
        std::size_t at = count++;
        for (; at > 0 && order[at - 1] > id; --at) order[at] = order[at - 1];
        order[at] = id;
    });
    return list_objects(std::span<const ItemId>(order.data(), count), slots);
}

}  // namespace

PyRef list_objects(const HybridSet& ids, const SlotTable& slots) {
    if (const Bitmap* bitmap = ids.bitmap_or_null()) return list_objects(*bitmap, slots);
    return list_small_set(ids, slots);
}

// Read a block at a time: copying all the ids first would write and read
// back four bytes per object for nothing. A narrow answer's ids, one chunk
// at most, are copied out at once instead.
PyRef list_objects(const Bitmap& ids, const SlotTable& slots) {
    ids.prefetch_containers();  // counting reads every container
    const std::uint64_t count = ids.cardinality();
    if (count <= CHUNK) {
        std::array<ItemId, CHUNK> order;
        roaring_bitmap_to_uint32_array(ids.raw(), order.data());
        return list_objects(std::span<const ItemId>(order.data(), count), slots);
    }
    PyRef list = checked_new(PyList_New(static_cast<Py_ssize_t>(count)));
    Py_ssize_t filled = 0;
    ids.for_each_block(
        [&](std::span<const ItemId> block) { filled = append_objects(list.get(), filled, block, slots); });
    return finish_list(std::move(list), filled);
}

PyRef list_objects(std::span<const ItemId> order, const SlotTable& slots) {
    PyRef list = checked_new(PyList_New(static_cast<Py_ssize_t>(order.size())));
    const Py_ssize_t filled = append_objects(list.get(), 0, order, slots);
    return finish_list(std::move(list), filled);
}

}  // namespace quillmarsh
