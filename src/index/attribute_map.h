// AttributeMap: an Indexable's attributes, name -> PyValue.
//
// Objects usually have few attributes, so up to SMALL_ATTRIBUTE_CAPACITY
// pairs live in one array searched linearly in insertion order, with no
// hashing. The ninth distinct name moves the map to a hash map, for good.
// Maps are immutable while shared: an assignment builds a new map with
// `with` (one copy, sized exactly) and swaps it in. Only a map that no
// reader shares has a value replaced in place (see AttributeHandle).
#pragma once

#include <absl/container/flat_hash_map.h>

#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "prefetch.h"
#include "small_string.h"
#include "value.h"

namespace quillmarsh {

// Transparent hashing so SmallString-keyed maps can be searched by string_view.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
    std::size_t operator()(const SmallString& s) const { return (*this)(s.view()); }
};
struct NameEq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        return std::string_view(a) == std::string_view(b);
    }
};

template <typename V>
using NameMap = absl::flat_hash_map<SmallString, V, NameHash, NameEq>;

class AttributeMap {
public:
    static constexpr std::size_t SMALL_ATTRIBUTE_CAPACITY = 8;
    using Pair = std::pair<SmallString, PyValue>;

    // Room for `count` pairs in the inline form (construction knows its size).
    void reserve(std::size_t count);
    const PyValue* get(std::string_view name) const;
    // The value of `name`, to be replaced in place; null when it is not set.
    PyValue* find_to_replace(std::string_view name) { return const_cast<PyValue*>(std::as_const(*this).get(name)); }
    void insert(SmallString name, PyValue value);
    std::size_t len() const;
    bool is_hashed() const { return std::holds_alternative<NameMap<PyValue>>(pairs_); }

    // A copy of this map with (name, value) inserted.
    AttributeMap with(SmallString name, PyValue value) const;

    // Starts loading the pairs of the inline form, which live in a block of their own.
    void prefetch() const {
        if (const auto* small = std::get_if<std::vector<Pair>>(&pairs_); small != nullptr && !small->empty()) {
            prefetch_range(small->data(), small->size() * sizeof(Pair));
        }
    }

    // Calls f(name, value) for every pair, in the map's order.
    template <typename F>
    void for_each(F&& f) const {
        if (const auto* small = std::get_if<std::vector<Pair>>(&pairs_)) {
            for (const Pair& p : *small) f(p.first, p.second);
        } else {
            for (const auto& [name, value] : std::get<NameMap<PyValue>>(pairs_)) f(name, value);
        }
    }

private:
    std::variant<std::vector<Pair>, NameMap<PyValue>> pairs_;
};

}  // namespace quillmarsh
