#include "keyword_query.h"

#include <absl/container/flat_hash_set.h>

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

void add_distinct(std::vector<PyValue>& values, absl::flat_hash_set<std::uint64_t>& seen, PyValue value) {
    if (seen.insert(value.hash).second) values.push_back(std::move(value));
}

std::vector<PyValue> values_of(PyObject* o) {
    std::vector<PyValue> values;
    if (!may_iterate(o)) {
        values.push_back(PyValue::from_borrowed(o));
        return values;
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(o));
    if (!iterator) {
        PyErr_Clear();
        values.push_back(PyValue::from_borrowed(o));
        return values;
    }
    absl::flat_hash_set<std::uint64_t> seen;
    while (PyObject* item = PyIter_Next(iterator.get())) add_distinct(values, seen, PyValue::from_owned(item));
    if (PyErr_Occurred()) throw_python_error();
    return values;
}

struct Step {
    const QueryMap* attribute;
    const KeywordCondition* condition;
    std::uint64_t selectivity;
};

}  // namespace

KeywordQuery keyword_query_from_kwargs(PyObject* kwargs) {
    KeywordQuery query;
    if (kwargs == nullptr) return query;
    query.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(kwargs)));
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        PyRef held_value = PyRef::borrow(value);  // iteration may run code that changes the dict
        query.push_back(KeywordCondition{small_string_of(key), values_of(value)});
    }
    return query;
}

Bitmap evaluate_keyword_query(const KeywordQuery& query, const AttributeTable& map) {
    std::vector<Step> steps;
    steps.reserve(query.size());
    for (const KeywordCondition& condition : query) {
        auto it = map.find(condition.attribute);
        if (it == map.end()) return Bitmap();
        std::uint64_t selectivity = 0;
        for (const PyValue& v : condition.values) {
            if (const ValueEntry* entry = it->second->find(v.hash)) selectivity += entry->ids.len();
        }
        if (selectivity == 0) return Bitmap();
        steps.push_back(Step{it->second.get(), &condition, selectivity});
    }
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return a.selectivity < b.selectivity; });

    Bitmap result;
    bool first = true;
    for (const Step& step : steps) {
        Bitmap matching;
        for (const PyValue& v : step.condition->values) {
            if (const ValueEntry* entry = step.attribute->find(v.hash)) entry->ids.add_to(matching);
        }
        if (first) {
            result = std::move(matching);
            first = false;
        } else {
            result.intersect_with(matching);
        }
        if (result.is_empty()) break;
    }
    return result;
}

}  // namespace quillmarsh
