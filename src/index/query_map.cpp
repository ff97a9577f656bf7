#include "query_map.h"

#include "index.h"
#include "indexable.h"

namespace quillmarsh {

QueryMap::QueryMap(WeakCore owner_core) : owner(std::move(owner_core)), nested(IndexCore::create(owner)) {}

void QueryMap::insert(const PyValue& value, ItemId id) {
    auto [it, created] = value_table.try_emplace(value.hash);
    if (created) {
        it->second = ValueEntry{value, HybridSet::single(id)};
    } else {
        it->second.ids.insert(id);
    }
    if (auto key = value.primitave.numeric_key()) {
        tree.insert(*key, id);
    } else if (value.is_indexable()) {
        register_nested(value, id);
    }
}

void QueryMap::remove(const PyValue& value, ItemId id) {
    auto it = value_table.find(value.hash);
    if (it == value_table.end()) return;
    it->second.ids.remove(id);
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

// Files the Indexable value V in the nested index, referred to by `id`.
// Stops when V is an ancestor of the referring object (a reference cycle).
// A V that the nested index holds already only gains a referrer: its
// attributes are filed there and kept current by its own assignments.
void QueryMap::register_nested(const PyValue& value, ItemId id) {
    HybridSet ancestors = HybridSet::empty_small();
    if (CoreRef owner_core = owner.lock()) ancestors = ancestors_of(owner_core, id);
    PyObject* v = value.object();
    SharedAccess access(as_indexable(v)->access, "cannot borrow, owned by other object");
    ItemId v_id = id_of(v);
    if (ancestors.contains(v_id)) return;

    WeakCore holder = nested;
    {
        auto slots = nested->slots->write();
        if (StoredItem* item = slots->find(v_id); item != nullptr && item->object.get() == v) {
            item->link->referrers.insert(id);
            item->owner_id = id;
            return;
        }
        check_id_is_free(*slots, v_id, v);
    }
    AttributeSnapshot snapshot = add_index(v, holder);
    auto link = std::make_unique<ParentLink>(ParentLink{std::move(ancestors), holder, HybridSet::single(id)});
    register_object(nested, v_id, StoredItem{value.obj, std::move(link), id}, *snapshot);
}

// Takes the referrer `id` away from V; V leaves the nested index with its last referrer.
void QueryMap::unregister_nested(const PyValue& value, ItemId id) {
    PyObject* v = value.object();
    SharedAccess access(as_indexable(v)->access, "Already mutably borrowed");
    ItemId v_id = id_of(v);
    {
        auto slots = nested->slots->write();
        StoredItem* item = slots->find(v_id);
        if (item == nullptr || item->object.get() != v || !item->link) return;
        HybridSet& referrers = item->link->referrers;
        referrers.remove(id);
        if (!referrers.is_empty()) {
            if (item->owner_id == id) {
                ItemId lowest = UINT32_MAX;
                referrers.for_each([&](ItemId r) { lowest = std::min(lowest, r); });
                item->owner_id = lowest;
            }
            return;
        }
    }
    remove_object(nested, v);
}

}  // namespace quillmarsh
