#include "query.h"

#include <algorithm>

#include "errors.h"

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

Bitmap order_condition(const QueryExpr& e, const QueryMap& q, const Bitmap& candidates) {
    if (e.kind == Kind::Bt) {
        NumericKey lower = bound_key(e.values[0]);
        NumericKey upper = bound_key(e.values[1]);
        return q.tree.range(Bound::included(lower), Bound::included(upper), candidates);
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
        case Kind::Gt: return q.tree.range(Bound::excluded(key), Bound::unbounded(), candidates);
        case Kind::Ge: return q.tree.range(Bound::included(key), Bound::unbounded(), candidates);
        case Kind::Lt: return q.tree.range(Bound::unbounded(), Bound::excluded(key), candidates);
        default: return q.tree.range(Bound::unbounded(), Bound::included(key), candidates);
    }
}

Bitmap leaf_on_attribute(const QueryExpr& e, const QueryMap& q, const Bitmap& candidates) {
    switch (e.kind) {
        case Kind::Eq: {
            Bitmap out;
            if (const ValueEntry* entry = q.find(e.values[0].hash)) entry->ids.add_to(out);
            return out;
        }
        case Kind::In: {
            Bitmap out;
            for (const PyValue& v : e.values) {
                if (const ValueEntry* entry = q.find(v.hash)) {
                    entry->ids.add_to(out);
                    out.intersect_with(candidates);
                }
            }
            return out;
        }
        default: return order_condition(e, q, candidates);
    }
}

// The ids of the objects whose attribute holds one of the nested objects:
// every current referrer of each, not just the one recorded as its owner.
Bitmap owner_ids(const CoreRef& nested, const Bitmap& nested_ids) {
    auto slots = nested->slots->read();
    Bitmap owners;
    nested_ids.for_each([&](ItemId id) {
        check(id < slots->size(), "index out of bounds: a nested id has no slot");
        const StoredItem* item = slots->find(id);
        if (item != nullptr && item->link) item->link->referrers.add_to(owners);
    });
    return owners;
}

Bitmap nested_condition(const QueryExpr& e, const QueryMap& q, std::string_view tail) {
    QueryExpr inner = QueryExpr::leaf(e.kind, SmallString(tail), e.values);
    QueryResult nested = query_core(q.nested, std::move(inner));
    return owner_ids(q.nested, nested.ids);
}

Bitmap evaluate_leaf(const QueryExpr& e, const AttributeTable& map, const Bitmap& candidates) {
    std::string_view path = e.attr.view();
    std::size_t dot = path.find('.');
    std::string_view head = path.substr(0, dot);
    auto it = map.find(head);
    if (it == map.end()) return Bitmap();
    if (dot != std::string_view::npos) return nested_condition(e, *it->second, path.substr(dot + 1));
    return leaf_on_attribute(e, *it->second, candidates);
}

}  // namespace

QueryExpr QueryExpr::leaf(Kind kind, SmallString attr, std::vector<PyValue> values) {
    QueryExpr e;
    e.kind = kind;
    e.attr = std::move(attr);
    e.values = std::move(values);
    return e;
}

QueryExpr QueryExpr::connective(Kind kind, std::vector<QueryExpr> children) {
    QueryExpr e;
    e.kind = kind;
    int deepest = 0;
    for (const QueryExpr& c : children) deepest = std::max(deepest, c.depth);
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
        case Kind::Not: out += children[0].debug_text(); break;
        case Kind::And:
        case Kind::Or: out += list_text(children, [](const QueryExpr& c) { return c.debug_text(); }); break;
        default: out += debug_quoted(attr.view()) + ", " + values[0].debug_text(); break;
    }
    return out + ")";
}

Bitmap evaluate(const QueryExpr& e, const AttributeTable& map, const Bitmap& candidates) {
    switch (e.kind) {
        case Kind::Ne: {
            Bitmap equal = evaluate_leaf(QueryExpr::leaf(Kind::Eq, e.attr, e.values), map, candidates);
            return candidates.difference(equal);
        }
        case Kind::Not: return candidates.difference(evaluate(e.children[0], map, candidates));
        case Kind::And: {
            Bitmap running = candidates.copy();
            for (const QueryExpr& c : e.children) {
                running.intersect_with(evaluate(c, map, running));
                if (running.is_empty()) break;
            }
            return running;
        }
        case Kind::Or: {
            Bitmap out;
            for (const QueryExpr& c : e.children) out.unite_with(evaluate(c, map, candidates));
            return out;
        }
        default: return evaluate_leaf(e, map, candidates);
    }
}

QueryResult query_core(const CoreRef& core, QueryExpr expr) {
    auto map = core->attribute_map->read();
    auto all_ids = core->all_ids->read();
    Bitmap ids = evaluate(expr, *map, *all_ids);
    return QueryResult{core->attribute_map, core->slots, std::move(ids)};
}

}  // namespace quillmarsh
