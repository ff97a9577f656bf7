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
    FoundIds single;  // the set of a single-valued step (found: steps are made only for filed values)

    bool single_value() const { return condition->hashes.size() == 1; }
    const HybridSet& stored() const { return *single; }
    Bitmap union_of_values() const {
        Bitmap out;
        for (std::uint64_t hash : condition->hashes) {
            if (FoundIds found = attribute->find(hash)) found->add_to(out);
        }
        return out;
    }
    Bitmap ids() const {
        if (!single_value()) return union_of_values();
        Bitmap out;
        stored().add_to(out);
        return out;
    }
    // Keeps the ids the step's values hold, in order.
    void keep_held(IdList& ids) const {
        const std::span<ItemId> all(ids.data(), ids.size());
        ids.resize(single_value() ? stored().keep_held(all) : union_of_values().keep_held(all));
    }
    void narrow(Bitmap& running) const {
        if (single_value()) {
            stored().intersect_into(running);  // in place, no copy of the stored set
        } else {
            running.intersect_with(union_of_values());
        }
    }
};

using Steps = absl::InlinedVector<Step, 2>;

// One step per condition, most selective first; empty when some condition
// matches nothing. Selectivity is estimated: it only orders the work.
Steps ordered_steps(const KeywordQuery& query, const AttributeTable& map) {
    Steps steps;
    for (const KeywordCondition& condition : query) {
        auto it = map.find(condition.attribute);
        if (it == map.end()) return {};
        std::uint64_t selectivity = 0;
        FoundIds single;
        for (std::uint64_t hash : condition.hashes) {
            FoundIds found = it->second->find(hash);
            if (!found) continue;
            selectivity += found->estimated_len();
            if (condition.hashes.size() == 1) single = std::move(found);
        }
        if (selectivity == 0) return {};
        steps.push_back(Step{it->second.get(), &condition, selectivity, std::move(single)});
    }
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return a.selectivity < b.selectivity; });
    return steps;
}

// The first two steps together. Two single values are intersected directly,
// so neither stored set is copied.
Bitmap first_two(const Step& a, const Step& b) {
    if (a.single_value() && b.single_value()) return a.stored().intersection(b.stored());
    Bitmap running = a.ids();
    b.narrow(running);
    return running;
}

// Narrows `running` by the steps from `first` on, stopping once it is empty.
void narrow_by_steps(const Steps& steps, std::size_t first, Bitmap& running) {
    for (std::size_t i = first; i < steps.size() && !running.is_empty(); ++i) steps[i].narrow(running);
}

Bitmap evaluate_steps(const Steps& steps) {
    if (steps.empty()) return Bitmap();
    if (steps.size() == 1) return steps[0].ids();
    Bitmap result = first_two(steps[0], steps[1]);
    narrow_by_steps(steps, 2, result);
    return result;
}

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
    if (it == map.end()) return {true, {}};
    return {true, it->second->find(query[0].hashes[0])};
}

Bitmap evaluate_keyword_query(const KeywordQuery& query, const AttributeTable& map) {
    return evaluate_steps(ordered_steps(query, map));
}

// A view's selection is usually far smaller than the stored sets it is
// narrowed by, so it is the one copied, and each set intersects it in place.
Bitmap evaluate_keyword_query_within(const KeywordQuery& query, const AttributeTable& map, const Bitmap& candidates) {
    const Steps steps = ordered_steps(query, map);
    if (steps.empty()) return Bitmap();
    Bitmap running = candidates.copy();
    narrow_by_steps(steps, 0, running);
    return running;
}

IdList matching_ids(const KeywordQuery& query, const AttributeTable& map) {
    const Steps steps = ordered_steps(query, map);
    if (steps.size() >= 2 && steps[0].single_value() && worth_probing(steps[0].selectivity, steps[1].selectivity)) {
        IdList ids = steps[0].stored().to_id_list();
        for (std::size_t i = 1; i < steps.size() && !ids.empty(); ++i) steps[i].keep_held(ids);
        return ids;
    }
    return evaluate_steps(steps).to_id_list();
}

}  // namespace quillmarsh
