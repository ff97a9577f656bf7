// Keyword conditions: the `attr=value` arguments of get_by_attribute, reduce
// and reduced.
//
// Each keyword names an attribute; its value is one acceptable value, or an
// iterable of them (a str is always one value). An object matches when every
// named attribute holds one of its values. Values match by hash alone, so a
// condition keeps only the distinct hashes of its values; the attribute names
// view the call's own keyword strings, which outlive the call's evaluation.
// Evaluation visits the attributes in ascending order of selectivity (ids
// filed under the given values, estimated from one container of a large
// set), so a missing attribute or an absent value ends it before large sets
// are built.
#pragma once

#include <Python.h>

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <string_view>

#include "bitmap.h"
#include "index.h"

namespace quillmarsh {

struct KeywordCondition {
    std::string_view attribute;
    absl::InlinedVector<std::uint64_t, 2> hashes;  // distinct
};

using KeywordQuery = absl::InlinedVector<KeywordCondition, 2>;

// Converts the keyword part of a vector call (`kwnames` may be null). Values
// are converted as attribute values are: the conversion errors (an int beyond
// 64 bits, a str without UTF-8 form) and iteration errors propagate. Requires
// the interpreter lock.
KeywordQuery keyword_query_from_call(PyObject* const* keyword_values, PyObject* kwnames);

// The ids matching every condition; empty when there are none. The caller
// holds a lock on `map`; needs no interpreter lock.
Bitmap evaluate_keyword_query(const KeywordQuery& query, const AttributeTable& map);
// The ids of `candidates` matching every condition: what intersecting the
// result above with them gives, without copying any stored set.
Bitmap evaluate_keyword_query_within(const KeywordQuery& query, const AttributeTable& map, const Bitmap& candidates);

// The same ids, ascending, for a caller that lists them. When the most
// selective set is small and the next much larger, the small set's ids are
// taken out and every further set is asked about each; no bitmap is built.
IdList matching_ids(const KeywordQuery& query, const AttributeTable& map);

// For a query of one condition with one value: the id set filed under it
// (not found when nothing is). Lets a lookup skip building a bitmap.
struct SingleEntry {
    bool applies = false;
    FoundIds ids;
};
SingleEntry single_entry(const KeywordQuery& query, const AttributeTable& map);

}  // namespace quillmarsh
