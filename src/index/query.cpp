#include "query.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "errors.h"
#include "prefetch.h"

namespace quillmarsh {
namespace {

using Kind = QueryExpr::Kind;

const char* kind_name(Kind kind) {
    switch (kind) {
        case Kind::Eq: return "Eq";
        case Kind::Ne: return "Ne";
        case Kind::Gt: return "Gt";
        case Kind::Ge: return "Ge";
        case Kind::Lt: return "Lt";
        case Kind::Le: return "Le";
        case Kind::Bt: return "Bt";
        case Kind::In: return "In";
        case Kind::Not: return "Not";
        case Kind::And: return "And";
        case Kind::Or: return "Or";
    }
    return "?";
}

template <typename Items, typename Text>
std::string list_text(const Items& items, Text&& text) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += text(items[i]);
    }
    return out + "]";
}

// A numeric bound for an order condition; "not yet implemented" for the kinds
// that have no order and are rejected rather than ignored.
NumericKey bound_key(const PyValue& v) {
    auto key = v.primitave.numeric_key();
    if (!key) fail("not yet implemented");
    return *key;
}

// The set an evaluation works relative to. `everything` marks an index's own
// all_ids: every id the index files is in it, so results drawn from the
// index's value sets and trees need no restriction to it.
struct Candidates {
    const Bitmap& ids;
    bool everything;
};

Bitmap evaluate_in(const QueryExpr& e, const AttributeTable& map, Candidates c);

Bitmap range_of(const QueryMap& q, const Bound& lower, const Bound& upper, Candidates c) {
    return c.everything ? q.tree.range(lower, upper) : q.tree.range(lower, upper, c.ids);
}

Bitmap order_condition(const QueryExpr& e, const QueryMap& q, Candidates c) {
    if (e.kind == Kind::Bt) {
        NumericKey lower = bound_key(e.values[0]);
        NumericKey upper = bound_key(e.values[1]);
        return range_of(q, Bound::included(lower), Bound::included(upper), c);
    }
    const PyValue& v = e.values[0];
    switch (v.primitave.kind()) {
        case Primitive::Kind::Str:
        case Primitive::Kind::Unknown: return Bitmap();
        case Primitive::Kind::Ind: fail("not yet implemented");
        default: break;
    }
    NumericKey key = *v.primitave.numeric_key();
    switch (e.kind) {
        case Kind::Gt: return range_of(q, Bound::excluded(key), Bound::unbounded(), c);
        case Kind::Ge: return range_of(q, Bound::included(key), Bound::unbounded(), c);
        case Kind::Lt: return range_of(q, Bound::unbounded(), Bound::excluded(key), c);
        default: return range_of(q, Bound::unbounded(), Bound::included(key), c);
    }
}

// Adds a stored id set to `out`, as a step of `work`.
void copy_set(const HybridSet& set, Bitmap& out, WorkTally& work) {
    work.step(set.estimated_len());
    set.add_to(out);
}

Bitmap leaf_on_attribute(const QueryExpr& e, const QueryMap& q, Candidates c) {
    switch (e.kind) {
        case Kind::Eq: {
            Bitmap out;
            WorkTally work;
            if (FoundIds found = q.find(e.values[0].hash)) copy_set(*found, out, work);
            return out;
        }
        case Kind::In: {
            Bitmap out;
            WorkTally work;
            work.step(e.values.size());  // a lookup per value
            for (const PyValue& v : e.values) {
                if (FoundIds found = q.find(v.hash)) copy_set(*found, out, work);
            }
            if (!c.everything) out.intersect_with(c.ids);
            return out;
        }
        default: return order_condition(e, q, c);
    }
}

// Nested ids are resolved a chunk at a time, in stages, so that the cache
// misses of a whole chunk overlap rather than follow one another: the slots
// first, then the links they point to, then the heap blocks of the longer
// referrer lists.
constexpr std::size_t REFERRER_CHUNK = 32;

struct GatheredReferrers {
    std::vector<ItemId> listed;
    std::vector<const Bitmap*> large;
};

void gather_referrers(const SlotTable& slots, std::span<const ItemId> ids, GatheredReferrers& out) {
    std::array<const ReferrerSet*, REFERRER_CHUNK> sets{};
    for (ItemId id : ids) slots.prefetch(id);
    for (std::size_t k = 0; k < ids.size(); ++k) {
        check(ids[k] < slots.size(), "index out of bounds: a nested id has no slot");
        const StoredItem* item = slots.find(ids[k]);
        sets[k] = item != nullptr && item->link ? &item->link->referrers : nullptr;
        if (sets[k] != nullptr) prefetch_range(sets[k], sizeof(ReferrerSet));
    }
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (sets[k] != nullptr && sets[k]->bitmap_or_null() == nullptr) {
            std::span<const ItemId> listed = sets[k]->list();
            if (!listed.empty()) prefetch_range(listed.data(), listed.size_bytes());
        }
    }
    for (std::size_t k = 0; k < ids.size(); ++k) {
        if (sets[k] == nullptr) continue;
        if (const Bitmap* bitmap = sets[k]->bitmap_or_null()) {
            out.large.push_back(bitmap);
        } else {
            std::span<const ItemId> listed = sets[k]->list();
            out.listed.insert(out.listed.end(), listed.begin(), listed.end());
        }
    }
}

// The ids of the objects whose attribute holds one of the nested objects:
// every current referrer of each, not just the one recorded as its owner.
// Out of line: a dotted path recurses once per segment through the callers,
// whose frames must stay small, and this runs only after the recursion.
[[gnu::noinline]] Bitmap owner_ids(const CoreRef& nested, const Bitmap& nested_ids) {
    note_work(nested_ids.estimated_cardinality());
    auto slots = nested->slots->read();
    std::vector<ItemId> ids = nested_ids.to_vector();
    GatheredReferrers gathered;
    for_each_chunk<REFERRER_CHUNK>(std::span<const ItemId>(ids),
                                   [&](std::span<const ItemId> chunk) { gather_referrers(*slots, chunk, gathered); });
    Bitmap result = Bitmap::union_of(gathered.large);
    sort_ids(gathered.listed);
    result.add_many(gathered.listed.data(), gathered.listed.size());
    return result;
}

Bitmap nested_condition(const QueryExpr& e, const QueryMap& q, std::string_view tail) {
    if (!q.nested) return Bitmap();
    QueryExpr inner = QueryExpr::leaf(e.kind, SmallString(tail), e.values);
    QueryResult nested = query_core(q.nested, inner);
    return owner_ids(q.nested, nested.ids);
}

// Splits a path at its first dot and finds the head attribute.
struct ResolvedPath {
    const QueryMap* attribute = nullptr;  // null when the head is absent
    bool dotted = false;
    std::string_view tail;
};

ResolvedPath resolve(const SmallString& attr, const AttributeTable& map) {
    std::string_view path = attr.view();
    std::size_t dot = path.find('.');
    auto it = map.find(path.substr(0, dot));
    if (it == map.end()) return {};
    if (dot == std::string_view::npos) return {it->second.get(), false, {}};
    return {it->second.get(), true, path.substr(dot + 1)};
}

Bitmap evaluate_leaf(const QueryExpr& e, const AttributeTable& map, Candidates c) {
    ResolvedPath path = resolve(e.attr, map);
    if (path.attribute == nullptr) return Bitmap();
    if (path.dotted) return nested_condition(e, *path.attribute, path.tail);
    return leaf_on_attribute(e, *path.attribute, c);
}

// The stored id set of a plain (undotted) equality; not found for any other
// child. `absent` reports an equality whose attribute or value is not filed.
FoundIds plain_equality_set(const QueryExpr& child, const AttributeTable& map, bool& absent) {
    if (child.kind != Kind::Eq) return {};
    ResolvedPath path = resolve(child.attr, map);
    if (path.attribute == nullptr) {
        absent = true;
        return {};
    }
    if (path.dotted) return {};
    FoundIds found = path.attribute->find(child.values[0].hash);
    absent = !found;
    return found;
}

// Whether a child's answer already lies within the candidates it is given:
// an order condition on a plain attribute asks the tree for candidates only.
bool stays_within_candidates(const QueryExpr& child) {
    switch (child.kind) {
        case Kind::Gt:
        case Kind::Ge:
        case Kind::Lt:
        case Kind::Le:
        case Kind::Bt: return child.attr.view().find('.') == std::string_view::npos;
        default: return false;
    }
}

// And narrows a running set child by child. A plain equality narrows it in
// place with the stored id set, with no copy of that set. At the top level a
// first equality's stored bitmap is not copied at all: it serves as the
// candidates of the next child, which usually narrows far below it, and only
// that child's answer is intersected with it.
Bitmap evaluate_and(const QueryExpr& e, const AttributeTable& map, Candidates c) {
    std::optional<Bitmap> running;
    FoundIds deferred;  // always in bitmap form
    auto deferred_ids = [&]() -> const Bitmap& { return *deferred->bitmap_or_null(); };
    WorkTally work;
    for (const SubExpr& part : e.children) {
        const QueryExpr& child = *part;
        bool absent = false;
        if (FoundIds set = plain_equality_set(child, map, absent)) {
            if (running) {
                work.step(std::min(set->estimated_len(), running->estimated_cardinality()));
                set->intersect_into(*running);
            } else if (deferred) {
                work.step(std::min(set->estimated_len(), deferred->estimated_len()));
                running = deferred->intersection(*set);
            } else if (c.everything && set->bitmap_or_null() != nullptr) {
                deferred = std::move(set);
                // A bitmap set stays a bitmap when removals or a reduce empty it.
                if (deferred_ids().is_empty()) return Bitmap();
                continue;
            } else {
                running.emplace();
                copy_set(*set, *running, work);
                if (!c.everything) running->intersect_with(c.ids);
            }
            if (running->is_empty()) return Bitmap();
            continue;
        }
        if (absent) return Bitmap();
        Candidates sub = running ? Candidates{*running, false} : deferred ? Candidates{deferred_ids(), false} : c;
        Bitmap result = evaluate_in(child, map, sub);
        if (running) {
            // A range asked for the running ids only is already their intersection.
            if (stays_within_candidates(child)) {
                running = std::move(result);
            } else {
                work.step(std::min(result.estimated_cardinality(), running->estimated_cardinality()));
                running->intersect_with(result);
            }
        } else {
            running = std::move(result);
            if (deferred && !stays_within_candidates(child)) {
                work.step(running->estimated_cardinality());
                running->intersect_with(deferred_ids());
            }
            if (!c.everything) running->intersect_with(c.ids);
        }
        if (running->is_empty()) return Bitmap();
    }
    if (running) return std::move(*running);
    const Bitmap& whole = deferred ? deferred_ids() : c.ids;
    work.step(whole.estimated_cardinality());
    return whole.copy();
}

Bitmap evaluate_in(const QueryExpr& e, const AttributeTable& map, Candidates c) {
    switch (e.kind) {
        case Kind::Ne: {
            Bitmap equal = evaluate_leaf(QueryExpr::leaf(Kind::Eq, e.attr, e.values), map, c);
            note_work(c.ids.estimated_cardinality());
            return c.ids.difference(equal);
        }
        case Kind::Not: {
            Bitmap excluded = evaluate_in(*e.children[0], map, c);
            note_work(c.ids.estimated_cardinality());
            return c.ids.difference(excluded);
        }
        case Kind::And: return evaluate_and(e, map, c);
        case Kind::Or: {
            Bitmap out;
            WorkTally work;
            for (const SubExpr& child : e.children) {
                Bitmap part = evaluate_in(*child, map, c);
                work.step(part.estimated_cardinality());
                out.unite_with(part);
            }
            return out;
        }
        default: return evaluate_leaf(e, map, c);
    }
}

}  // namespace

QueryExpr QueryExpr::leaf(Kind kind, SmallString attr, QueryValues values) {
    QueryExpr e;
    e.kind = kind;
    e.attr = std::move(attr);
    e.values = std::move(values);
    return e;
}

QueryExpr QueryExpr::connective(Kind kind, SubExprs children) {
    QueryExpr e;
    e.kind = kind;
    int deepest = 0;
    for (const SubExpr& c : children) deepest = std::max(deepest, c->depth);
    if (deepest + 1 > MAX_QUERY_DEPTH) {
        throw PendingPythonError{PyExc_RecursionError,
                                 "query expressions nest deeper than " + std::to_string(MAX_QUERY_DEPTH) + " levels"};
    }
    e.depth = deepest + 1;
    e.children = std::move(children);
    return e;
}

std::string QueryExpr::debug_text() const {
    std::string out = kind_name(kind);
    out += "(";
    switch (kind) {
        case Kind::In:
            out += debug_quoted(attr.view()) + ", " + list_text(values, [](const PyValue& v) { return v.debug_text(); });
            break;
        case Kind::Bt:
            out += debug_quoted(attr.view()) + ", " + values[0].debug_text() + ", " + values[1].debug_text();
            break;
        case Kind::Not: out += children[0]->debug_text(); break;
        case Kind::And:
        case Kind::Or: out += list_text(children, [](const SubExpr& c) { return c->debug_text(); }); break;
        default: out += debug_quoted(attr.view()) + ", " + values[0].debug_text(); break;
    }
    return out + ")";
}

Bitmap evaluate(const QueryExpr& e, const AttributeTable& map, const Bitmap& candidates) {
    return evaluate_in(e, map, Candidates{candidates, false});
}

QueryResult query_core(const CoreRef& core, const QueryExpr& expr) {
    auto map = core->attribute_map->read();
    auto all_ids = core->all_ids->read();
    Bitmap ids = evaluate_in(expr, *map, Candidates{*all_ids, true});
    return QueryResult{core->attribute_map, core->slots, std::move(ids)};
}

}  // namespace quillmarsh
