#include "keyword_query.h"

#include <algorithm>

#include "arguments.h"

namespace quillmarsh {
namespace {

// Objects that cannot be iterated are one value; asking first avoids raising
// and discarding an exception for every plain value.
bool may_iterate(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyLong_Type || type == &PyFloat_Type || o == Py_None || PyUnicode_Check(o)) return false;
    return type->tp_iter != nullptr || PySequence_Check(o);
}

void add_distinct(KeywordCondition& condition, std::uint64_t hash) {
    if (std::find(condition.hashes.begin(), condition.hashes.end(), hash) == condition.hashes.end()) {
        condition.hashes.push_back(hash);
    }
}

void add_values(KeywordCondition& condition, PyObject* o) {
    if (!may_iterate(o)) {
        condition.hashes.push_back(value_hash(o));
        return;
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(o));
    if (!iterator) {
        PyErr_Clear();
        condition.hashes.push_back(value_hash(o));
        return;
    }
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) add_distinct(condition, value_hash(item.get()));
    if (PyErr_Occurred()) throw_python_error();
}

struct Step {
    const QueryMap* attribute;
    const KeywordCondition* condition;
    std::uint64_t selectivity;
};

}  // namespace

KeywordQuery keyword_query_from_call(PyObject* const* keyword_values, PyObject* kwnames) {
    KeywordQuery query;
    Py_ssize_t count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        KeywordCondition& condition = query.emplace_back();
        condition.attribute = text_of(PyTuple_GET_ITEM(kwnames, i));
        add_values(condition, keyword_values[i]);
    }
    return query;
}

SingleEntry single_entry(const KeywordQuery& query, const AttributeTable& map) {
    if (query.size() != 1 || query[0].hashes.size() != 1) return {};
    auto it = map.find(query[0].attribute);
    if (it == map.end()) return {true, nullptr};
    const ValueEntry* entry = it->second->find(query[0].hashes[0]);
    return {true, entry != nullptr ? &entry->ids : nullptr};
}

Bitmap evaluate_keyword_query(const KeywordQuery& query, const AttributeTable& map) {
    absl::InlinedVector<Step, 2> steps;
    for (const KeywordCondition& condition : query) {
        auto it = map.find(condition.attribute);
        if (it == map.end()) return Bitmap();
        std::uint64_t selectivity = 0;
        for (std::uint64_t hash : condition.hashes) {
            if (const ValueEntry* entry = it->second->find(hash)) selectivity += entry->ids.len();
        }
        if (selectivity == 0) return Bitmap();
        steps.push_back(Step{it->second.get(), &condition, selectivity});
    }
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return a.selectivity < b.selectivity; });

    Bitmap result;
    bool first = true;
    for (const Step& step : steps) {
        if (!first && step.condition->hashes.size() == 1) {
            // One value: narrow the result in place by its stored set, no copy.
            step.attribute->find(step.condition->hashes[0])->ids.intersect_into(result);
        } else {
            Bitmap matching;
            for (std::uint64_t hash : step.condition->hashes) {
                if (const ValueEntry* entry = step.attribute->find(hash)) entry->ids.add_to(matching);
            }
            if (first) {
                result = std::move(matching);
            } else {
                result.intersect_with(matching);
            }
        }
        first = false;
        if (result.is_empty()) break;
    }
    return result;
}

}  // namespace quillmarsh
