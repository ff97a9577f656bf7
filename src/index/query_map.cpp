#include "query_map.h"

#include <string>

#include "errors.h"

#include "index.h"
#include "indexable.h"

namespace quillmarsh {
namespace {

// Nested registration recurses once per level of objects held in attributes.
// Filers check the depth before they start (check_nested_filing); this guard
// is the last line that keeps the native stack bounded.
thread_local std::size_t NESTING_DEPTH = 0;

class NestingScope {
public:
    NestingScope() {
        if (NESTING_DEPTH >= MAX_NESTING_DEPTH) {
            throw PendingPythonError{PyExc_RecursionError, "objects nest deeper than " +
                                                               std::to_string(MAX_NESTING_DEPTH) +
                                                               " levels through their attribute values"};
        }
        ++NESTING_DEPTH;
    }
    ~NestingScope() { --NESTING_DEPTH; }
    NestingScope(const NestingScope&) = delete;
    NestingScope& operator=(const NestingScope&) = delete;
};

}  // namespace

QueryMap::QueryMap(WeakCore owner_core) : owner(std::move(owner_core)) {}

const CoreRef& QueryMap::nested_core() {
    if (!nested) nested = IndexCore::create(owner);
    return nested;
}

void QueryMap::insert_value(const PyValue& value, ItemId id) {
    auto [it, created] = value_table.try_emplace(value.hash);
    if (created) {
        it->second = ValueEntry{HybridSet::single(id)};
    } else {
        it->second.ids.insert(id);
    }
}

void QueryMap::insert(const PyValue& value, ItemId id) {
    insert_value(value, id);
    if (auto key = value.primitave.numeric_key()) {
        tree.insert(*key, id);
    } else if (value.is_indexable()) {
        register_nested(value, id);
    }
}

// The tree pair and the nested registration are taken away even when the value
// set no longer holds the id: `reduce` narrows value sets but leaves trees and
// nested indexes whole, and they must still follow the object.
void QueryMap::remove(const PyValue& value, ItemId id) {
    if (auto it = value_table.find(value.hash); it != value_table.end()) it->second.ids.remove(id);
    if (auto key = value.primitave.numeric_key()) {
        tree.remove(*key, id);
    } else if (value.is_indexable()) {
        unregister_nested(value, id);
    }
}

void QueryMap::prune(const PyValue& value) {
    auto it = value_table.find(value.hash);
    check(it != value_table.end(), "no entry found for key");
    if (it->second.ids.is_empty()) value_table.erase(it);
}

bool QueryMap::is_unused() const {
    return value_table.empty() && tree.size() == 0 && (!nested || nested->all_ids->read()->is_empty());
}

// Files the Indexable value V in the nested index, referred to by `id`.
// Stops when V is an ancestor of the referring object (a reference cycle).
// A V that the nested index holds already only gains a referrer: its
// attributes are filed there and kept current by its own assignments.
void QueryMap::register_nested(const PyValue& value, ItemId id) {
    NestingScope depth;
    HybridSet ancestors = HybridSet::empty_small();
    if (CoreRef owner_core = owner.lock()) ancestors = ancestors_of(owner_core, id);
    PyObject* v = value.object();
    SharedAccess access(as_indexable(v)->access, "cannot borrow, owned by other object");
    ItemId v_id = id_of(v);
    if (ancestors.contains(v_id)) return;

    WeakCore holder = nested_core();
    {
        auto slots = nested->slots->write();
        if (StoredItem* item = slots->find(v_id); item != nullptr && item->object.get() == v) {
            item->link->referrers.insert(id);
            item->link->owner_id = id;
            return;
        }
        check_id_is_free(*slots, v_id, v);
    }
    AttributeSnapshot snapshot = add_index(v, holder);
    auto link = std::make_unique<ParentLink>(ParentLink{std::move(ancestors), holder, ReferrerSet::single(id), id});
    register_object(nested, v_id, StoredItem{value.obj, std::move(link)}, *snapshot);
}

// Takes the referrer `id` away from V; V leaves the nested index with its last referrer.
void QueryMap::unregister_nested(const PyValue& value, ItemId id) {
    if (!nested) return;
    PyObject* v = value.object();
    SharedAccess access(as_indexable(v)->access, "Already mutably borrowed");
    ItemId v_id = id_of(v);
    {
        auto slots = nested->slots->write();
        StoredItem* item = slots->find(v_id);
        if (item == nullptr || item->object.get() != v || !item->link) return;
        ReferrerSet& referrers = item->link->referrers;
        referrers.remove(id);
        if (!referrers.is_empty()) {
            if (item->link->owner_id == id) item->link->owner_id = referrers.lowest();
            return;
        }
    }
    remove_object(nested, v);
}

}  // namespace quillmarsh
