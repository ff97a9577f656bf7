#include "query_map.h"

#include <array>
#include <string>
#include <vector>

#include "errors.h"

#include "index.h"
#include "indexable.h"
#include "prefetch.h"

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

void QueryMap::insert(const PyValue& value, ItemId id) {
    value_table.insert(value.hash, id);
    if (auto key = value.primitave.numeric_key()) {
        tree.insert(*key, id);
    } else if (value.is_indexable()) {
        register_nested(NestedValue{&value, id});
    }
}

void QueryMap::prefetch_move(const PyValue* old, const PyValue& value, ItemId id) const {
    std::array<const Bitmap*, 2> sets{};
    std::size_t count = 0;
    for (const PyValue* v : {old, &value}) {
        if (v == nullptr) continue;
        if (FoundIds found = find(v->hash)) {
            if (const Bitmap* bitmap = found->bitmap_or_null()) sets[count++] = bitmap;
        }
        if (auto key = v->primitave.numeric_key()) tree.prefetch_change(*key, id);
    }
    Bitmap::prefetch_for_change(std::span<const Bitmap* const>(sets.data(), count), id);
}

// The tree pair and the nested registration are taken away even when the value
// set no longer holds the id: `reduce` narrows value sets but leaves trees and
// nested indexes whole, and they must still follow the object.
void QueryMap::remove(const PyValue& value, ItemId id) {
    value_table.remove(value.hash, id);
    if (auto key = value.primitave.numeric_key()) {
        tree.remove(*key, id);
    } else if (value.is_indexable()) {
        unregister_nested(value, id);
    }
}

void QueryMap::prune(const PyValue& value) { value_table.prune(value.hash); }

bool QueryMap::is_unused() const {
    return value_table.empty() && tree.size() == 0 && (!nested || nested->all_ids->read()->is_empty());
}

// Files each Indexable value V in the nested index, referred to by the id
// beside it. Registration stops at a V that is an ancestor of its referring
// object (a reference cycle). A V that the nested index holds already only
// gains a referrer: its attributes are filed there and kept current by its
// own assignments.
//
// A batch ends in the same state as registering its values one by one, in
// order, but files the new objects together: one batch for their attributes
// (whose own Indexable values are batched in turn, a level deeper) instead of
// one registration with its own locks and tree insertions per object.
//
// Values the nested index holds already, or that an earlier value of the batch
// brought in, only gain their referrer, and that is done last. One by one, a
// new object's attributes were filed while its first referrer was still its
// owner, so the ancestors that its own nested values record follow that
// referrer; adding the later referrers after the new objects are filed keeps
// it so. Should anything fail part-way, the values taken so far are completed
// before the failure goes on, as one-by-one registration would have left them.
void QueryMap::register_nested_many(std::span<const NestedValue> values) {
    constexpr std::size_t CHUNK = 32;
    NestingScope depth;
    const CoreRef owner_core = owner.lock();
    const CoreRef& core = nested_core();
    if (values.size() <= SlotTable::SPARSE_LIMIT) {
        // A fresh nested table gets room for every value at once, rather than
        // growing step by step. One that holds objects already is left as it
        // is: the batch may bring few new ones, and reserving for all could
        // move a small table to pages early.
        auto slots = core->slots->write();
        if (slots->size() == 0) {
            ItemId smallest = ~ItemId(0), largest = 0;
            for (const NestedValue& v : values) {
                const ItemId id = id_of(v.value->object());
                smallest = std::min(smallest, id);
                largest = std::max(largest, id);
            }
            if (!values.empty()) slots->reserve(values.size(), smallest, largest);
        }
    }
    std::vector<Filing> fresh;
    std::vector<NestedValue> known;
    auto complete = [&] {
        if (!fresh.empty()) register_many(core, fresh);
        add_referrers(known);
    };
    try {
        for_each_chunk<CHUNK>(values, [&](std::span<const NestedValue> chunk) {
            // Each object is read for its access counter, index list and
            // snapshot, and the shared box of its reference is copied.
            for (const NestedValue& v : chunk) {
                prefetch_range(v.value->object(), sizeof(IndexableObject));
                v.value->obj.prefetch();
            }
            for (const NestedValue& v : chunk) prefetch_snapshot(v.value->object());
            for (const NestedValue& v : chunk) {
                Filing filing;
                switch (take_nested(v, owner_core, core, filing)) {
                    case Taken::Fresh: fresh.push_back(std::move(filing)); break;
                    case Taken::Known: known.push_back(v); break;
                    case Taken::Skipped: break;
                }
            }
        });
    } catch (...) {
        complete();
        throw;
    }
    complete();
}

// One value alone, as an assignment files it: the same steps as a batch of
// one, without gathering what a batch files together.
void QueryMap::register_nested(const NestedValue& value) {
    NestingScope depth;
    const CoreRef& core = nested_core();
    Filing fresh;
    switch (take_nested(value, owner.lock(), core, fresh)) {
        case Taken::Fresh:
            core->all_ids->write()->add(fresh.id);
            index_attributes(*core->attribute_map->write(), core, fresh.id, *fresh.snapshot);
            break;
        case Taken::Known: add_referrers(std::span<const NestedValue>(&value, 1)); break;
        case Taken::Skipped: break;
    }
}

// Sorts one value: skipped when it is an ancestor of its referrer, known when
// the nested index holds it, otherwise fresh: stored in its slot, with the
// filing of its attributes left to the caller in `fresh`.
QueryMap::Taken QueryMap::take_nested(const NestedValue& nested_value, const CoreRef& owner_core,
                                      const CoreRef& holder, Filing& fresh) {
    const ItemId id = nested_value.referrer;
    // A top index's objects have no referrers, so no ancestors either.
    const bool may_have_ancestors = owner_core && owner_core->is_nested();
    HybridSet ancestors = may_have_ancestors ? ancestors_of(owner_core, id) : HybridSet::empty_small();
    PyObject* v = nested_value.value->object();
    UncountedSharedAccess access(as_indexable(v)->access, "cannot borrow, owned by other object");
    ItemId v_id = id_of(v);
    if (ancestors.contains(v_id)) return Taken::Skipped;
    {
        auto slots = nested->slots->read();
        if (const StoredItem* item = slots->find(v_id); item != nullptr && item->object.get() == v) return Taken::Known;
        check_id_is_free(*slots, v_id, v);
    }
    AttributeSnapshot snapshot = add_index(v, holder);
    auto link = std::make_unique<ParentLink>(ParentLink{{}, std::move(ancestors), holder, ReferrerSet::single(id), id});
    nested->slots->write()->store(v_id, StoredItem{nested_value.value->obj, std::move(link)});
    fresh = Filing{v_id, std::move(snapshot)};
    return Taken::Fresh;
}

// Referrers of values the nested index holds, in order: each becomes the owner.
void QueryMap::add_referrers(std::span<const NestedValue> values) {
    if (values.empty()) return;
    auto slots = nested->slots->write();
    for (const NestedValue& nested_value : values) {
        PyObject* v = nested_value.value->object();
        StoredItem* item = slots->find(id_of(v));
        check(item != nullptr && item->object.get() == v && item->link != nullptr,
              "a nested object left its index while a batch was filed");
        item->link->referrers.insert(nested_value.referrer);
        item->link->owner_id = nested_value.referrer;
    }
}

// Takes the referrer `id` away from V; V leaves the nested index with its last referrer.
void QueryMap::unregister_nested(const PyValue& value, ItemId id) {
    if (!nested) return;
    PyObject* v = value.object();
    UncountedSharedAccess access(as_indexable(v)->access, "Already mutably borrowed");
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
