// Indexable: the base class of objects that live in indexes.
//
// An instance keeps its attributes in a native AttributeMap published through
// an AttributeHandle: readers take a snapshot, or read the map in place while
// they hold the interpreter lock; an assignment publishes a new map, or
// changes the map in place when no snapshot shares it. It also carries its
// process-wide ItemId and the list of index cores that hold it (weak
// references, ordered by core address, each live core at most once).
//
// Assignment order: convert the value; tell every index that holds the object
// (each files the id away from the old value and under the new one); publish
// the new map. Objects that were never filed take a short path that only
// publishes; `filed` is set, under the list mutex, by the first registration.
#pragma once

#include <Python.h>

#include <absl/container/inlined_vector.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "access.h"
#include "attribute_map.h"
#include "attribute_snapshot.h"
#include "bitmap.h"
#include "block_pool.h"
#include "tiny_mutex.h"

namespace quillmarsh {

class IndexCore;
using WeakCore = std::weak_ptr<IndexCore>;
using CoreRef = std::shared_ptr<IndexCore>;

// The cores that hold one object, behind a mutex that is marked abandoned when
// a failure escapes while it is held. Most objects live in one index (or one
// nested index), so one entry is kept inline; the whole list is 32 bytes. An
// object in a second index (a rebased view, a nested index) spills to room for
// two, which comes from a pool.
struct IndexList {
    TinyMutex mutex;
    bool abandoned = false;
    bool filed = false;
    absl::InlinedVector<WeakCore, 1, PoolAllocator<WeakCore, 2>> entries;
};

struct IndexableObject {
    PyObject_HEAD
    AccessCounter access;
    IndexList indexes;
    AttributeHandle attributes;
    ItemId id;
};

// The Indexable class object (created on first use).
PyTypeObject* indexable_type();
// Creates the class for the module body (errors as LazyClass::create).
PyTypeObject* create_indexable_class();
bool is_indexable(PyObject* o);
inline IndexableObject* as_indexable(PyObject* o) { return reinterpret_cast<IndexableObject*>(o); }

// Converts an argument that must be an Indexable (raises the wrong-type TypeError).
PyObject* indexable_argument(PyObject* o);

inline AttributeSnapshot snapshot_of(PyObject* o) { return as_indexable(o)->attributes.load(); }
// The current map of `o`, read in place; see AttributeHandle::current_holding_gil.
inline const AttributeMap& attributes_holding_gil(PyObject* o) { return as_indexable(o)->attributes.current_holding_gil(); }

// Starts loading the current snapshot of `o` (its count and the map), reading
// only the object itself. Taking a snapshot increments the block's count
// under the handle's lock bit, so a cold block stalls everything behind it;
// asked for beforehand, the blocks of many objects arrive together.
inline void prefetch_snapshot(PyObject* o) { as_indexable(o)->attributes.prefetch(); }
inline ItemId id_of(PyObject* o) { return as_indexable(o)->id; }

// Records that `core` holds the object, and returns the attribute snapshot to
// file, taken under the same mutex so that no unfiled assignment slips between.
// Drops dead entries; each live core is listed once, in ascending core order.
// The object keeps a weak reference; the caller's strong one gives the new
// entry's address without locking it.
AttributeSnapshot add_index(PyObject* o, const CoreRef& core);

// The live cores that hold the object, in list order.
// Most objects live in one or two indexes, so the list is kept inline.
using LiveCores = absl::InlinedVector<CoreRef, 2>;
LiveCores live_indexes(PyObject* o);

// The next id of the process-wide counter (low 32 bits of NEXT_INDEXABLE_ID).
ItemId take_next_id();
// Moves the counter, so tests can reach the 32-bit wrap.
void set_next_indexable_id(std::uint64_t next);

// The empty core that stands in for dead entries while a list is ordered.
const IndexCore* placeholder_index();

}  // namespace quillmarsh
