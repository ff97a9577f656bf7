/*
 * Looks up, inserts and copies attribute pairs, each method first asking the variant which of its
 * two forms is active. `insert` keeps names distinct in both forms, so a linear search can stop at
 * its first match. `with` fills a separate map and leaves its source unchanged, going through
 * `insert` unless it already replaced the value while copying.
 */
#include "attribute_map.h"

#include <algorithm>

namespace quillmarsh {

void AttributeMap::reserve(std::size_t count) {
    // `insert` never grows the array past the capacity, so a count of 20 reserves 8; a hashed map
    // ignores the call.
    if (auto* small = std::get_if<std::vector<Pair>>(&pairs_)) small->reserve(std::min(count, SMALL_ATTRIBUTE_CAPACITY));
}

// The result points into the map's own storage, so a later `insert` may invalidate it.
const PyValue* AttributeMap::get(std::string_view name) const {
    if (const auto* small = std::get_if<std::vector<Pair>>(&pairs_)) {
        for (const Pair& p : *small) {
            if (p.first == name) return &p.second;
        }
        return nullptr;
    }
    const auto& hashed = std::get<NameMap<PyValue>>(pairs_);
    auto it = hashed.find(name);
    return it == hashed.end() ? nullptr : &it->second;
}

void AttributeMap::insert(SmallString name, PyValue value) {
    if (auto* small = std::get_if<std::vector<Pair>>(&pairs_)) {
        for (Pair& p : *small) {
            if (p.first == name) {
                p.second = std::move(value);
                return;
            }
        }
        if (small->size() < SMALL_ATTRIBUTE_CAPACITY) {
            small->emplace_back(std::move(name), std::move(value));
            return;
        }
        // Filled aside because `small` points into `pairs_`: assigning `pairs_` destroys the array
        // being moved from.
        NameMap<PyValue> hashed;
        hashed.reserve(2 * SMALL_ATTRIBUTE_CAPACITY);
        for (Pair& p : *small) hashed.emplace(std::move(p.first), std::move(p.second));
        hashed.insert_or_assign(std::move(name), std::move(value));
        pairs_ = std::move(hashed);
        return;
    }
    std::get<NameMap<PyValue>>(pairs_).insert_or_assign(std::move(name), std::move(value));
}

std::size_t AttributeMap::len() const {
    return std::visit([](const auto& pairs) { return pairs.size(); }, pairs_);
}

AttributeMap AttributeMap::with(SmallString name, PyValue value) const {
    AttributeMap copy;
    if (const auto* small = std::get_if<std::vector<Pair>>(&pairs_)) {
        auto& pairs = std::get<std::vector<Pair>>(copy.pairs_);
        const auto replaced = std::find_if(small->begin(), small->end(), [&](const Pair& p) { return p.first == name; });
        if (replaced == small->end()) {
            // Reserving before the assignment lets it reuse this buffer, so with 3 pairs there is
            // room for 4 and the final `insert` appends without reallocating.
            pairs.reserve(small->size() + 1);
            pairs = *small;
        } else {
            // The replaced value is not copied: its share would only be taken
            // to be given back. The name is, so a long one keeps its buffer.
            pairs.reserve(small->size());
            for (auto it = small->begin(); it != small->end(); ++it) {
                if (it == replaced) {
                    pairs.emplace_back(it->first, std::move(value));
                } else {
                    pairs.push_back(*it);
                }
            }
            return copy;
        }
    } else {
        copy.pairs_ = std::get<NameMap<PyValue>>(pairs_);
    }
    copy.insert(std::move(name), std::move(value));
    return copy;
}

}  // namespace quillmarsh
