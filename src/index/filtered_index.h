// FilteredIndex: a fixed selection of ids over an index's shared attribute
// map and slot table. A view never changes; narrowing makes a new view.
// Because the members are shared, a view evaluates against the index as it is
// now (while the index lives, assignments reach the shared map), and it keeps
// both members alive after its index is gone.
#pragma once

#include <Python.h>

#include "access.h"
#include "index.h"

namespace quillmarsh {

struct FilteredIndexObject {
    PyObject_HEAD
    AccessCounter access;
    SharedAttributeMap attribute_map;
    SharedSlots slots;
    Bitmap selection;
};

PyTypeObject* create_filtered_index_class();
PyRef new_filtered_index(SharedAttributeMap attribute_map, SharedSlots slots, Bitmap selection);

}  // namespace quillmarsh
