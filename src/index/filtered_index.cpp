#include "filtered_index.h"

#include "arguments.h"
#include "class_registry.h"
#include "indexable.h"
#include "keyword_query.h"
#include "prefetch.h"
#include "py_query_expr.h"
#include "query.h"

namespace quillmarsh {
namespace {

LazyClass& filtered_index_class();

FilteredIndexObject* as_view(PyObject* o) { return reinterpret_cast<FilteredIndexObject*>(o); }

constexpr CallDescription REDUCED{"FilteredIndex", "reduced", {}, 0, false, true};
constexpr CallDescription REDUCED_QUERY{"FilteredIndex", "reduced_query", {"query"}, 1};

PyRef narrowed(FilteredIndexObject* view, Bitmap matching) {
    matching.intersect_with(view->selection);
    return new_filtered_index(view->attribute_map, view->slots, std::move(matching));
}

// Selected objects are taken a chunk at a time: the chunk's slots, objects,
// holders and snapshots are asked for first and read afterwards, so that their cache
// misses overlap (a view usually picks objects scattered over the index).
constexpr std::size_t REBASE_CHUNK = 32;

void prefetch_chunk(const SlotTable& old_slots, std::span<const ItemId> ids) {
    std::array<PyObject*, REBASE_CHUNK> objects;
    old_slots.addresses(ids, objects.data());
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (objects[k] != nullptr) prefetch_range(objects[k], sizeof(IndexableObject));
        old_slots.prefetch(ids[k]);
    }
    for (ItemId id : ids) {
        if (const StoredItem* item = old_slots.find(id)) item->object.prefetch();
    }
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (objects[k] != nullptr) prefetch_snapshot(objects[k]);
    }
}

void take_chunk(const SlotTable& old_slots, SlotTable& slots, std::span<const ItemId> ids, const CoreRef& owner,
                std::vector<Filing>& filings) {
    prefetch_chunk(old_slots, ids);
    const std::size_t first = filings.size();
    for (ItemId id : ids) {
        const StoredItem* item = old_slots.find(id);
        if (item == nullptr) continue;
        PyObject* object = item->object.get();
        UncountedSharedAccess access(as_indexable(object)->access, ALREADY_MUTABLY_BORROWED);
        filings.push_back(Filing{id, add_index(object, owner)});
        slots.store(id, item->copy());
    }
    // The objects these hold as attribute values are filed next, in nested indexes.
    for (std::size_t k = first; k < filings.size(); ++k) {
        filings[k].snapshot->for_each([](const SmallString&, const PyValue& value) {
            if (value.is_indexable()) prefetch_range(value.object(), sizeof(IndexableObject));
        });
    }
}

// A new standalone core holding the selected objects under the same ids,
// filed afresh from their current attributes.
//
// Unlike filing into an existing index, this files without first walking the
// objects' nesting (check_nested_filing). Nothing but this call can reach the
// new core until it returns: it is no Index yet, the filing lock keeps other
// filers out, and the objects only gain weak references to it. So a filing
// that fails half-way (objects nested too deep, which registration's own
// depth guard refuses with the same error at the same depth) leaves nothing
// behind but a core that is dropped. Nor is there a separate warm-up of the
// nested objects: nested registration asks for each chunk of them ahead
// itself, and a warm-up walk before it measured 6% slower than none.
CoreRef rebase_core(const FilteredIndexObject& view) {
    CoreRef core = IndexCore::create();
    WithoutGil released;
    FilingLock filing;
    auto old_slots = view.slots->read();
    std::vector<ItemId> ids = view.selection.to_vector();
    std::vector<Filing> filings;
    filings.reserve(ids.size());
    {
        auto slots = core->slots->write();
        if (!ids.empty()) slots->reserve(ids.size(), ids.front(), ids.back());
        for_each_chunk<REBASE_CHUNK>(std::span<const ItemId>(ids), [&](std::span<const ItemId> chunk) {
            take_chunk(*old_slots, *slots, chunk, core, filings);
        });
    }
    register_many(core, filings);
    return core;
}

PyObject* view_reduced(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        parse(REDUCED, args, nargs, nullptr);
        FilteredIndexObject* view = as_view(self);
        UncountedSharedAccess access(view->access);
        KeywordQuery query = keyword_query_from_call(args + PyVectorcall_NARGS(nargs), kwnames);
        Bitmap matching = [&] {
            WithoutGil released;
            return evaluate_keyword_query_within(query, *view->attribute_map->read(), view->selection);
        }();
        return new_filtered_index(view->attribute_map, view->slots, std::move(matching));
    });
}

PyObject* view_reduced_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        ParsedCall call = parse(REDUCED_QUERY, args, nargs, kwnames);
        FilteredIndexObject* view = as_view(self);
        UncountedSharedAccess access(view->access);
        BorrowedQuery query = convert_argument("query", [&] { return borrowed_query_argument(call[0]); });
        Bitmap matching = [&] {
            GilUntilLongWork released;
            return evaluate(*query, *view->attribute_map->read(), view->selection);
        }();
        return narrowed(view, std::move(matching));
    });
}

PyObject* view_collect(PyObject* self, PyObject*) {
    return guarded([&] {
        FilteredIndexObject* view = as_view(self);
        UncountedSharedAccess access(view->access);
        return list_objects(view->selection, *view->slots->read());
    });
}

PyObject* view_rebase(PyObject* self, PyObject*) {
    return guarded([&] {
        FilteredIndexObject* view = as_view(self);
        UncountedSharedAccess access(view->access);
        return new_index(rebase_core(*view));
    });
}

InstanceCache FREED_VIEWS;

void view_dealloc(PyObject* o) {
    {
        DeallocScope scope;
        FilteredIndexObject* view = as_view(o);
        view->selection.~Bitmap();
        view->slots.~SharedSlots();
        view->attribute_map.~SharedAttributeMap();
        view->access.~AccessCounter();
    }
    PyTypeObject* type = Py_TYPE(o);
    FREED_VIEWS.give_back(o);
    Py_DECREF(type);
    drain_deferred_releases();
}

PyMethodDef VIEW_METHODS[] = {
    {"reduced", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(view_reduced)), METH_FASTCALL | METH_KEYWORDS,
     "reduced($self, **kwargs)\n--\n\n"},
    {"reduced_query", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(view_reduced_query)),
     METH_FASTCALL | METH_KEYWORDS, "reduced_query($self, query)\n--\n\n"},
    {"collect", view_collect, METH_NOARGS, "collect($self)\n--\n\n"},
    {"rebase", view_rebase, METH_NOARGS, "rebase($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot VIEW_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},
    {Py_tp_methods, VIEW_METHODS},
    {0, nullptr},
};

PyType_Spec VIEW_SPEC = {"builtins.FilteredIndex", static_cast<int>(sizeof(FilteredIndexObject)), 0,
                         Py_TPFLAGS_DEFAULT, VIEW_SLOTS};

LazyClass& filtered_index_class() {
    static LazyClass lazy(&VIEW_SPEC, "FilteredIndex");
    return lazy;
}

}  // namespace

PyTypeObject* create_filtered_index_class() { return filtered_index_class().create(); }

PyRef new_filtered_index(SharedAttributeMap attribute_map, SharedSlots slots, Bitmap selection) {
    PyRef instance = PyRef::steal(FREED_VIEWS.take(filtered_index_class().get()));
    FilteredIndexObject* view = as_view(instance.get());
    new (&view->access) AccessCounter();
    new (&view->attribute_map) SharedAttributeMap(std::move(attribute_map));
    new (&view->slots) SharedSlots(std::move(slots));
    new (&view->selection) Bitmap(std::move(selection));
    return instance;
}

}  // namespace quillmarsh
