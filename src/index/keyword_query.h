// Keyword conditions: the `attr=value` arguments of get_by_attribute, reduce
// and reduced.
//
// Each keyword names an attribute; its value is one acceptable value, or an
// iterable of them (a str is always one value). An object matches when every
// named attribute holds one of its values. Evaluation visits the attributes in
// ascending order of selectivity (ids filed under the given values), so a
// missing attribute or an absent value ends it before large sets are built.
#pragma once

#include <Python.h>

#include <vector>

#include "bitmap.h"
#include "index.h"
#include "small_string.h"
#include "value.h"

namespace quillmarsh {

struct KeywordCondition {
    SmallString attribute;
    std::vector<PyValue> values;  // distinct by hash, first one kept
};

using KeywordQuery = std::vector<KeywordCondition>;

// Converts the call's keyword dict (null when there were none). Requires the
// interpreter lock; conversion and iteration errors propagate.
KeywordQuery keyword_query_from_kwargs(PyObject* kwargs);

// The ids matching every condition; empty when there are none. The caller
// holds a lock on `map`; needs no interpreter lock.
Bitmap evaluate_keyword_query(const KeywordQuery& query, const AttributeTable& map);

}  // namespace quillmarsh
