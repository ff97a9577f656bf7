// The filing operations of an IndexCore: registration, attribute updates and
// the removal of nested objects. Every function here runs under FilingLock
// with the interpreter lock released and never calls into the interpreter;
// see index.h for why.
#include <absl/container/flat_hash_map.h>

#include "lock_wait.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "index.h"
#include "indexable.h"
#include "large_array.h"
#include "prefetch.h"

namespace quillmarsh {
namespace {

std::mutex FILING_MUTEX;
thread_local bool FILING_HELD = false;

}  // namespace

CoreRef IndexCore::create(WeakCore parent) {
    auto core = std::make_shared<IndexCore>();
    core->attribute_map = std::make_shared<Guarded<AttributeTable>>();
    core->slots = std::make_shared<Guarded<SlotTable>>();
    core->all_ids = std::make_shared<Guarded<Bitmap>>();
    core->parent = std::move(parent);
    return core;
}

FilingLock::FilingLock() {
    lock_without_blocking_python(FILING_MUTEX);
    FILING_HELD = true;
    ++thread_depths().locks_held;
}

FilingLock::~FilingLock() {
    --thread_depths().locks_held;
    FILING_HELD = false;
    FILING_MUTEX.unlock();
}

bool FilingLock::held_by_this_thread() { return FILING_HELD; }

void check_id_is_free(const SlotTable& slots, ItemId id, PyObject* object) {
    PyObject* held = slots.object_at(id);
    if (held == nullptr || held == object) return;
    throw PendingPythonError{
        PyExc_RuntimeError,
        "cannot file an object under id " + std::to_string(id) +
            ": the index holds another object with that id (object ids repeat after 2**32 objects)"};
}

namespace {

// Walks the Indexable values that filing would register in nested indexes, as
// deep as registration would go, and refuses before anything changes: a value
// whose id a nested index already gives to another object, or values that nest
// too deep. Registration would otherwise fail half-way under a write lock.
class NestedFilingCheck {
public:
    // `depth`: how deep the core being filed into already sits below its top index.
    explicit NestedFilingCheck(std::size_t depth = 0) : base_depth_(depth) {}

    void attributes(const AttributeTable* map, const AttributeMap& snapshot) {
        snapshot.for_each([&](const SmallString& name, const PyValue& value) {
            if (!name.starts_with_underscore()) this->value(map, name, value);
        });
    }

    void value(const AttributeTable* map, std::string_view name, const PyValue& value) {
        if (!value.is_indexable()) return;
        PyObject* v = value.object();
        if (std::find(path_.begin(), path_.end(), v) != path_.end()) return;  // a cycle: nesting stops here
        if (base_depth_ + path_.size() >= MAX_NESTING_DEPTH) {
            throw PendingPythonError{PyExc_RecursionError, "objects nest deeper than " +
                                                               std::to_string(MAX_NESTING_DEPTH) +
                                                               " levels through their attribute values"};
        }
        const QueryMap* attribute = nullptr;
        if (map != nullptr) {
            auto it = map->find(name);
            if (it != map->end()) attribute = it->second.get();
        }
        auto [seen, first_visit] = deepest_.try_emplace(std::make_pair(attribute, v), path_.size());
        if (!first_visit) {
            if (seen->second >= path_.size()) return;
            seen->second = path_.size();
        }
        path_.push_back(v);
        if (attribute != nullptr && attribute->nested) {
            {
                auto slots = attribute->nested->slots->read();
                check_id_is_free(*slots, id_of(v), v);
                if (slots->find(id_of(v)) != nullptr) {
                    path_.pop_back();
                    return;  // filed there already: registration only adds a referrer
                }
            }
            auto nested_map = attribute->nested->attribute_map->read();
            attributes(&*nested_map, *snapshot_of(v));
        } else {
            attributes(nullptr, *snapshot_of(v));
        }
        path_.pop_back();
    }

private:
    std::size_t base_depth_;
    std::vector<PyObject*> path_;
    absl::flat_hash_map<std::pair<const QueryMap*, PyObject*>, std::size_t> deepest_;
};

}  // namespace

std::size_t nesting_depth_of(const CoreRef& core) {
    std::size_t depth = 0;
    for (CoreRef parent = core->parent.lock(); parent; parent = parent->parent.lock()) ++depth;
    return depth;
}

void check_nested_update(const CoreRef& core, PyObject* object, ItemId id, const SmallString& name,
                         const PyValue& value) {
    if (name.starts_with_underscore() || !value.is_indexable()) return;
    {
        if (core->slots->read()->object_at(id) != object) return;
    }
    auto map = core->attribute_map->read();
    NestedFilingCheck(nesting_depth_of(core)).value(&*map, name, value);
}

namespace {

// Loads the objects that a chunk of filings holds as attribute values, and
// theirs, a few levels deep, ahead of the check's walk. The walk goes down
// one object at a time, and each object it meets first costs several misses
// in a row (the object, its snapshot's block, the snapshot's pairs), made
// longer by the atomic updates taking a snapshot involves. Here each level is
// asked for in stages over all its objects, so their misses overlap.
class NestedWarmer {
public:
    // Objects that hold many Indexable values could make the levels grow
    // fast; warming is only worth it while what it loads stays in the cache.
    static constexpr std::size_t LEVELS = 4;
    static constexpr std::size_t MAX_OBJECTS = 1024;

    void warm(std::span<const Filing> filings) {
        level_.clear();
        for (const Filing& f : filings) add_values_of(*f.snapshot);
        for (std::size_t depth = 0; depth < LEVELS && !level_.empty(); ++depth) {
            if (snapshots_.size() + level_.size() > MAX_OBJECTS) break;
            warm_level();
        }
        snapshots_.clear();
    }

private:
    void add_values_of(const AttributeMap& snapshot) {
        snapshot.for_each([&](const SmallString&, const PyValue& value) {
            if (value.is_indexable()) level_.push_back(value.object());
        });
    }

    void warm_level() {
        for (PyObject* o : level_) prefetch_range(o, sizeof(IndexableObject));
        for (PyObject* o : level_) prefetch_snapshot(o);
        const std::size_t first = snapshots_.size();
        for (PyObject* o : level_) snapshots_.push_back(snapshot_of(o));
        for (std::size_t k = first; k < snapshots_.size(); ++k) snapshots_[k]->prefetch();
        level_.clear();
        for (std::size_t k = first; k < snapshots_.size(); ++k) add_values_of(*snapshots_[k]);
    }

    std::vector<PyObject*> level_;
    // Held while the warm-up runs: level_ points into their pairs.
    std::vector<AttributeSnapshot> snapshots_;
};

}  // namespace

// Filings warmed at a time: what one chunk loads stays in the cache until it is read.
constexpr std::size_t WARM_CHUNK = 64;

void check_nested_filing(const CoreRef& core, const std::vector<Filing>& objects) {
    bool any_indexable = false;
    for (const Filing& f : objects) {
        f.snapshot->for_each([&](const SmallString&, const PyValue& value) { any_indexable |= value.is_indexable(); });
    }
    if (!any_indexable) return;
    auto map = core->attribute_map->read();
    NestedFilingCheck check;
    NestedWarmer warmer;
    for_each_chunk<WARM_CHUNK>(std::span<const Filing>(objects), [&](std::span<const Filing> chunk) {
        warmer.warm(chunk);
        for (const Filing& f : chunk) check.attributes(&*map, *f.snapshot);
    });
}

void index_attributes(AttributeTable& map, const WeakCore& owner, ItemId id, const AttributeMap& snapshot) {
    snapshot.for_each([&](const SmallString& name, const PyValue& value) {
        if (!name.starts_with_underscore()) index_attribute(map, owner, id, name, value);
    });
}

void register_object(const CoreRef& core, ItemId id, StoredItem item, const AttributeMap& snapshot) {
    core->all_ids->write()->add(id);
    {
        auto slots = core->slots->write();
        check_id_is_free(*slots, id, item.object.get());
        slots->store(id, std::move(item));
    }
    auto map = core->attribute_map->write();
    index_attributes(*map, core, id, snapshot);
}

QueryMap& attribute_of(AttributeTable& map, const WeakCore& owner, const SmallString& name) {
    auto it = map.find(name);
    if (it == map.end()) it = map.emplace(name, std::make_unique<QueryMap>(owner)).first;
    return *it->second;
}

namespace {

// The ids a batch leaves out of its value sets' bitmaps (see
// ValueTable::insert_unless_bitmap), by value hash, in the order they came.
// Each of those sets is then laid out, or added to, once with all of them.
// Grown an id at a time, a set's containers were allocated amid everyone
// else's, so that a lookup followed a chain of blocks scattered over the
// heap, and each addition searched the bitmap for its container.
class DeferredIds {
public:
    void add(std::uint64_t hash, ItemId id) {
        auto [it, created] = group_of_.try_emplace(hash, static_cast<std::uint32_t>(hashes_.size()));
        if (created) hashes_.push_back(hash);
        entries_.push_back(Entry{it->second, id});
    }

    // Files every deferred id in `table`, a set at a time, and forgets them.
    void file_into(ValueTable& table) {
        if (entries_.empty()) return;
        const std::size_t groups = hashes_.size();
        std::vector<std::uint32_t> starts(groups + 1);
        for (const Entry& e : entries_) ++starts[e.group + 1];
        std::partial_sum(starts.begin(), starts.end(), starts.begin());
        std::vector<ItemId> ids(entries_.size());
        {
            std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
            for (const Entry& e : entries_) ids[next[e.group]++] = e.id;
        }
        std::vector<Entry>().swap(entries_);  // its room is free before the bitmaps are laid out
        for (std::size_t g = 0; g < groups; ++g) {
            table.add_to_bitmap(hashes_[g], std::span<ItemId>(ids.data() + starts[g], starts[g + 1] - starts[g]));
        }
        group_of_.clear();
        hashes_.clear();
    }

private:
    struct Entry {
        std::uint32_t group;  // the hash's place in hashes_
        ItemId id;
    };
    absl::flat_hash_map<std::uint64_t, std::uint32_t> group_of_;
    std::vector<std::uint64_t> hashes_;
    std::vector<Entry> entries_;
};

// The attributes a batch files into. Objects of one class usually carry the
// same names in the same order, so the n-th name of an object is first
// compared with the n-th name of the one before, which spares a hash lookup
// per value. Ids bound for bitmaps are deferred and added to each bitmap at
// once (DeferredIds). Tree pairs are gathered per attribute and handed over
// at the end in one call, which builds an empty tree bottom-up from the
// sorted pairs instead of inserting them one by one in random order.
// Indexable values are gathered the same way and registered in their nested
// indexes as a batch.
class BatchFiling {
public:
    BatchFiling(AttributeTable& map, WeakCore owner, std::size_t objects)
        : map_(map), owner_(std::move(owner)), objects_(objects) {}

    void file(ItemId id, const AttributeMap& snapshot) {
        std::size_t position = 0;
        snapshot.for_each([&](const SmallString& name, const PyValue& value) {
            if (name.starts_with_underscore()) return;
            Attribute& attribute = attribute_at(position++, name);
            if (!attribute.map->value_table.insert_unless_bitmap(value.hash, id)) {
                attribute.pending->deferred.add(value.hash, id);
            }
            if (auto key = value.primitave.numeric_key()) {
                attribute.pending->tree_pairs.push_back(entry_key_of(*key, id));
            } else if (value.is_indexable()) {
                nested_values_[attribute.map].push_back(NestedValue{&value, id});
            }
        });
    }

    // Must run before anything reads the value sets: until then they lack the deferred ids.
    void file_deferred_ids() {
        for (auto& [map, pending] : pending_) pending.deferred.file_into(map->value_table);
    }
    void file_tree_pairs() {
        for (auto& [map, pending] : pending_) map->tree.insert_many(std::move(pending.tree_pairs));
    }
    // Shrinks the tables that took far fewer values than were reserved.
    void fit_tables() {
        for (auto& [map, pending] : pending_) {
            if (pending.reserved_table) map->value_table.shrink_sparse();
        }
    }
    // Each attribute's nested index is filed apart from the others', so the
    // order among attributes does not matter; within one it is the batch's.
    void file_nested_values() {
        for (auto& [map, values] : nested_values_) map->register_nested_many(values);
    }

private:
    // Values a batch reserves room for in an empty value table: enough for a
    // small batch to fill it without growing, bounded for a large one whose
    // attribute may take only a few values.
    static constexpr std::size_t TABLE_RESERVE = 4096;

    // What the batch files in an attribute after its value sets.
    struct Pending {
        std::vector<SortKey> tree_pairs;
        DeferredIds deferred;        // ids for the value sets' bitmaps
        bool reserved_table = false; // the value table was empty and reserved
    };
    struct Attribute {
        std::string_view name;  // a name of an earlier snapshot, alive for the whole batch
        QueryMap* map;
        Pending* pending;
    };

    Attribute& attribute_at(std::size_t position, const SmallString& name) {
        if (position < recent_.size() && recent_[position].name == name.view()) return recent_[position];
        QueryMap* map = &attribute_of(map_, owner_, name);
        auto [it, created] = pending_.try_emplace(map);
        if (created) {
            it->second.tree_pairs.reserve(objects_);
            // A table filled from empty would otherwise double its way up,
            // moving every entry at each step; one that turns out to hold few
            // values is fitted afterwards (fit_tables).
            if (map->value_table.empty()) {
                map->value_table.reserve(std::min(objects_, TABLE_RESERVE));
                it->second.reserved_table = true;
            }
        }
        Attribute attribute{name.view(), map, &it->second};
        if (position < recent_.size()) {
            recent_[position] = attribute;
        } else {
            recent_.push_back(attribute);
        }
        return recent_[position];
    }

    AttributeTable& map_;
    WeakCore owner_;
    std::size_t objects_;
    std::vector<Attribute> recent_;
    std::unordered_map<QueryMap*, Pending> pending_;  // node-based: addresses stay
    std::unordered_map<QueryMap*, std::vector<NestedValue>> nested_values_;
};

}  // namespace

void register_many(const CoreRef& core, const std::vector<Filing>& objects) {
    auto map = core->attribute_map->write();
    auto all_ids = core->all_ids->write();
    BatchFiling batch(*map, core, objects.size());
    // The batch's ids join all_ids together, like the deferred ids their sets.
    // A large list is mapped apart (see key_sort.cpp): from the heap, it left
    // 4 more bytes of RSS per object in an index of a million.
    std::vector<ItemId, LargeArrayAllocator<ItemId>> ids;
    ids.reserve(objects.size());
    auto complete = [&] {
        all_ids->add_ids(ids);
        batch.file_deferred_ids();
    };
    try {
        // The pairs of a snapshot a few objects ahead are asked for while this one is filed.
        constexpr std::size_t AHEAD = 4;
        for (std::size_t k = 0; k < objects.size(); ++k) {
            if (k + AHEAD < objects.size()) objects[k + AHEAD].snapshot->prefetch();
            ids.push_back(objects[k].id);
            batch.file(objects[k].id, *objects[k].snapshot);
        }
    } catch (...) {
        // What was filed before the failure is completed, as one by one it would be.
        complete();
        throw;
    }
    complete();
    batch.fit_tables();
    batch.file_tree_pairs();
    batch.file_nested_values();
}

void index_attribute(AttributeTable& map, const WeakCore& owner, ItemId id, const SmallString& name,
                     const PyValue& value) {
    attribute_of(map, owner, name).insert(value, id);
}

void unindex_attribute(AttributeTable& map, ItemId id, std::string_view name, const PyValue& value) {
    auto it = map.find(name);
    if (it == map.end()) return;
    QueryMap& q = *it->second;
    q.remove(value, id);
    q.prune(value);
    if (q.is_unused()) map.erase(it);
}

void update_attribute(const CoreRef& core, PyObject* object, ItemId id, const SmallString& name,
                      const PyValue* old, const PyValue& value) {
    if (name.starts_with_underscore()) return;
    {
        // A core that no longer holds the object (a nested index it left) files nothing.
        if (core->slots->read()->object_at(id) != object) return;
    }
    auto map = core->attribute_map->write();
    if (auto it = map->find(name); it != map->end()) it->second->prefetch_move(old, value, id);
    if (old != nullptr) unindex_attribute(*map, id, name, *old);
    index_attribute(*map, core, id, name, value);
}

void remove_object(const CoreRef& core, PyObject* object) {
    ItemId id = id_of(object);
    AttributeSnapshot snapshot = snapshot_of(object);
    {
        auto map = core->attribute_map->write();
        snapshot->for_each([&](const SmallString& name, const PyValue& value) {
            if (!name.starts_with_underscore()) unindex_attribute(*map, id, name, value);
        });
    }
    core->all_ids->write()->remove(id);
    core->slots->write()->clear_slot(id);
}

HybridSet ancestors_of(const CoreRef& core, ItemId id) {
    auto slots = core->slots->read();
    check(id < slots->size(), "index out of bounds: no slot for an ancestor id");
    const StoredItem* item = slots->find(id);
    if (item == nullptr || !item->link) return HybridSet::empty_small();
    CoreRef holder = item->link->holder.lock();
    check(holder != nullptr, "bad index upgrade");
    HybridSet result = HybridSet::empty_small();
    if (CoreRef parent = holder->parent.lock()) result.unite(ancestors_of(parent, item->link->owner_id));
    result.insert(item->link->owner_id);
    return result;
}

}  // namespace quillmarsh
