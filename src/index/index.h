// IndexCore: the shared heart of an Index.
//
// Three members, each separately shared and behind its own reader-writer lock:
//   attribute_map  attribute name -> QueryMap (value sets, tree, nested index)
//   slots          ItemId -> StoredItem (a strong reference to each object)
//   all_ids        every registered id
// plus `parent`, a weak reference that only nested cores have. A FilteredIndex
// shares attribute_map and slots, so a view outlives its index.
//
// Filing. Everything that files objects or moves them between values
// (registration, assignment propagation, reduce, union_with, rebase) runs
// under FilingLock, one process-wide mutex, never taken while holding an
// index lock. One filer at a time keeps three promises that finer locking
// could not keep cheaply:
//   - what an index has filed for an object is exactly the object's current
//     attribute map: a registration's snapshot and an assignment's old value
//     can never interleave with another filer;
//   - lock order cannot cycle: filers take core locks parent before nested,
//     readers only take read locks, parent before nested, and no thread waits
//     for any of these locks while holding the interpreter lock (lock_wait.h);
//   - nested registration may reach the very object being assigned
//     (`o.a = o`) without waiting for itself.
// Readers (lookups, queries, views) take read locks only and never the
// filing lock, so they run in parallel with each other.
#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "attribute_map.h"
#include "attribute_snapshot.h"
#include "bitmap.h"
#include "guarded.h"
#include "query_map.h"
#include "access.h"
#include "stored_item.h"

namespace quillmarsh {

using AttributeTable = NameMap<std::unique_ptr<QueryMap>>;
using SharedAttributeMap = std::shared_ptr<Guarded<AttributeTable>>;
using SharedSlots = std::shared_ptr<Guarded<SlotTable>>;
using CoreRef = std::shared_ptr<IndexCore>;

class IndexCore {
public:
    SharedAttributeMap attribute_map;
    SharedSlots slots;
    std::shared_ptr<Guarded<Bitmap>> all_ids;
    WeakCore parent;

    static CoreRef create(WeakCore parent = {});
    // Whether this is a nested index: made with a parent, alive or not. Only
    // a nested index stores links to the objects that refer to its objects.
    bool is_nested() const { return WeakCore().owner_before(parent) || parent.owner_before(WeakCore()); }
};

// Held by every filer; see above. Counts in the thread's locks_held (py_ref.h).
class FilingLock {
public:
    FilingLock();
    ~FilingLock();
    FilingLock(const FilingLock&) = delete;
    FilingLock& operator=(const FilingLock&) = delete;
    static bool held_by_this_thread();
};

// One object on its way into an index: its id and the attribute snapshot to
// file. The object itself is held meanwhile by whoever hands it over (the
// slot it is stored in, or the snapshot of the object that refers to it).
struct Filing {
    ItemId id;
    AttributeSnapshot snapshot;
};

// --- Filing operations; every one requires FilingLock. ---

// Objects nest at most this deep through Indexable attribute values.
inline constexpr std::size_t MAX_NESTING_DEPTH = 1000;

// Refuses, before any change, filing these objects into `core` when that would
// meet a repeated id in a nested index or nest deeper than MAX_NESTING_DEPTH.
void check_nested_filing(const CoreRef& core, const std::vector<Filing>& objects);
// How many nested levels `core` sits below its top index (0 for a top index).
std::size_t nesting_depth_of(const CoreRef& core);
// The same check for one assignment that `update_attribute` is about to file into `core`.
void check_nested_update(const CoreRef& core, PyObject* object, ItemId id, const SmallString& name,
                         const PyValue& value);

// Raises RuntimeError when slot `id` of `slots` holds an object other than `object`
// (ids repeat after 2**32 objects).
void check_id_is_free(const SlotTable& slots, ItemId id, PyObject* object);

// Registers one object: all_ids, then its slot, then its attributes.
void register_object(const CoreRef& core, ItemId id, StoredItem item, const AttributeMap& snapshot);
// Registers a batch: slots were filled by the caller; files ids and attributes.
void register_many(const CoreRef& core, const std::vector<Filing>& objects);

// The QueryMap of `name`, added with `owner` (the core whose map this is) when
// missing: its nested index, made later, takes that core as its parent.
QueryMap& attribute_of(AttributeTable& map, const WeakCore& owner, const SmallString& name);
void index_attribute(AttributeTable& map, const WeakCore& owner, ItemId id, const SmallString& name,
                     const PyValue& value);
void unindex_attribute(AttributeTable& map, ItemId id, std::string_view name, const PyValue& value);
// The index side of one assignment: files `id` away from `old` and under `value`.
// Does nothing when the core does not hold `object` in its slot for `id`.
void update_attribute(const CoreRef& core, PyObject* object, ItemId id, const SmallString& name,
                      const PyValue* old, const PyValue& value);
// Takes a nested object out of a nested core.
void remove_object(const CoreRef& core, PyObject* object);
// The ids of the objects that refer, transitively, to the object in slot `id`.
HybridSet ancestors_of(const CoreRef& core, ItemId id);

// Files every attribute of `snapshot` (underscore names skipped) under `id`.
void index_attributes(AttributeTable& map, const WeakCore& owner, ItemId id, const AttributeMap& snapshot);

}  // namespace quillmarsh

namespace quillmarsh {

// The Python `Index` object: one strong reference to its core.
struct IndexObject {
    PyObject_HEAD
    AccessCounter access;
    CoreRef core;
};

PyTypeObject* create_index_class();
// The core of an Index argument (raises the wrong-type TypeError otherwise).
const CoreRef& index_core_of(PyObject* o);
// Wraps `core` in a new Index object.
PyRef new_index(CoreRef core);

// A new list of the objects stored under `ids`, in ascending id order. Ids
// without a stored object are skipped. Requires the interpreter lock.
PyRef list_objects(const Bitmap& ids, const SlotTable& slots);
PyRef list_objects(const HybridSet& ids, const SlotTable& slots);
// As above, for ids already in ascending order.
PyRef list_objects(std::span<const ItemId> ids, const SlotTable& slots);

}  // namespace quillmarsh
