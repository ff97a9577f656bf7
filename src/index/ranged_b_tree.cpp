// RangedBTree insertion, range search, removal and verification.
//
// Slot moves go through move_slots, which orders the individual moves so a
// window shifted onto itself never overwrites a slot before it has been moved,
// and empties every bitmap and child slot it leaves: those slots outside a
// window are always empty. Key slots are plain values that are left as they
// are; outside the window their content means nothing.
#include "ranged_b_tree.h"

#include "key_sort.h"
#include "long_work.h"
#include "prefetch.h"

#include <roaring/containers/array.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace quillmarsh {

namespace {

struct Position {
    std::size_t index;  // the exact match, or else the insertion point
    bool exact;
};

// The node search. Its exact steps decide where equal keys land, so the
// insertion, removal and range paths all use this one procedure: the final
// `base` is the last key not above the target, when there is one.
template <class KeyAt>
Position search(std::size_t len, SortKey target, KeyAt key_at) {
    if (len == 0) return {0, false};
    std::size_t base = 0;
    std::size_t size = len;
    while (size > 1) {
        std::size_t half = size / 2;
        std::size_t mid = base + half;
        if (!(target < key_at(mid))) base = mid;
        size -= half;
    }
    SortKey found = key_at(base);
    if (found == target) return {base, true};
    return {found < target ? base + 1 : base, false};
}

// A node's keys span up to 24 cache lines, of which a binary search reads
// about five, one after another; asked for at once, their misses overlap.
template <class Keys, class NodeT>
void prefetch_window(const Keys& keys, const NodeT& node) {
    prefetch_range(&keys[node.offset], node.len * sizeof(keys[0]));
}

// The child an entry key descends into: the matching separator's child, or the
// child before the insertion point (the first child for keys below every
// separator, since the first separator is never lowered).
std::size_t descent_position(Position p) {
    if (p.exact || p.index == 0) return p.index;
    return p.index - 1;
}

// Bitmap and child slots are emptied when their content moves out; key slots
// have no empty state.
template <class Slot>
concept Emptiable = requires(Slot& slot) { slot.reset(); };

template <class Slot>
void move_slot(Slot& to, Slot& from) {
    to = std::move(from);
    if constexpr (Emptiable<Slot>) from.reset();
}

// Moves `count` slots from `from` to `to` as one block (a memmove for the key
// arrays) and empties the bitmap or child slots the block left.
template <class Slots>
void move_slots(Slots& slots, std::size_t from, std::size_t to, std::size_t count) {
    if (count == 0 || to == from) return;
    auto first = slots.begin() + static_cast<std::ptrdiff_t>(from);
    auto last = first + static_cast<std::ptrdiff_t>(count);
    std::size_t vacated_begin = from;
    std::size_t vacated_end = from + count;
    if (to > from) {
        std::move_backward(first, last, slots.begin() + static_cast<std::ptrdiff_t>(to + count));
        vacated_end = std::min(vacated_end, to);
    } else {
        std::move(first, last, slots.begin() + static_cast<std::ptrdiff_t>(to));
        vacated_begin = std::max(vacated_begin, to + count);
    }
    if constexpr (Emptiable<typename Slots::value_type>) {
        for (std::size_t i = vacated_begin; i < vacated_end; ++i) slots[i].reset();
    }
}

}  // namespace

struct RangedBTree::Impl {
    // A range as two thresholds on entry values: an entry lies inside when
    // its value is at least `first_inside` and below `first_past`. Values
    // have 96 bits, so "at most v" is "below v + 1" without overflow, and
    // every kind of bound becomes one comparison.
    struct Limits {
        SortKey first_inside;
        SortKey first_past;
        bool upper_unbounded;
    };

    static Limits limits_of(const Bound& lower, const Bound& upper) {
        // `key_itself`: the kind of bound whose threshold is its key; the other takes the next value.
        auto threshold = [](const Bound& bound, BoundKind key_itself, SortKey unbounded) {
            if (bound.kind == BoundKind::Unbounded) return unbounded;
            const SortKey key = bound.key.sort_key();
            return bound.kind == key_itself ? key : key + 1;
        };
        return Limits{
            threshold(lower, BoundKind::Included, SortKey(0)),
            threshold(upper, BoundKind::Excluded, SortKey(1) << 96),
            upper.kind == BoundKind::Unbounded,
        };
    }

    static const LeafNode& leaf(const Node& node) { return static_cast<const LeafNode&>(node); }
    static const InternalNode& internal(const Node& node) { return static_cast<const InternalNode&>(node); }

    // How many of the `len` entry keys from `keys` hold a value below
    // `threshold`. A branch-free binary search: a linear scan of a boundary
    // leaf compared half its entries on average and mispredicted where it
    // stopped.
    static std::size_t count_below(const SortKey* keys, std::size_t len, SortKey threshold) {
        if (len == 0 || threshold == 0) return 0;  // no value lies below 0: an unbounded lower end
        const SortKey* base = keys;
        while (len > 1) {
            const std::size_t half = len / 2;
            base = entry_value(base[half]) < threshold ? base + half : base;
            len -= half;
        }
        return std::size_t(base - keys) + (entry_value(*base) < threshold ? 1 : 0);
    }

    // The child a range's threshold falls in: that of the last separator
    // below it, or the first child. Separators compare by value only here, so
    // several can equal a bound; the thresholds already say on which side of
    // equal entries the range starts and ends. A narrow range mostly ends in
    // the child it starts in, `from`, so its two separators are asked first.
    static std::size_t child_for_bound(const InternalNode& node, SortKey threshold, std::size_t from) {
        const SortKey* keys = &node.keys[node.offset];
        if (from < node.len && entry_value(keys[from]) < threshold &&
            (from + 1 == node.len || !(entry_value(keys[from + 1]) < threshold))) {
            return from;
        }
        const std::size_t below = count_below(keys, node.len, threshold);
        return below == 0 ? 0 : below - 1;
    }

    // Walks the range: `whole_run(node, node_ids, first, end)` for the run of
    // a node's children lying wholly inside it (never descended into; their
    // ids are in the node's bitmaps), `entries(keys)` for the entry keys
    // inside it in each boundary leaf. `node_ids` is the node's own bitmap,
    // null when a parent slot holds none. A search visits at most two nodes
    // per level.
    template <typename WholeRunF, typename Entries>
    static void walk(const Node& node, const Bitmap* node_ids, const Limits& limits, WholeRunF&& whole_run,
                     Entries&& entries) {
        if (node.is_leaf) {
            walk_leaf(leaf(node), limits, entries);
            return;
        }
        const InternalNode& inner = internal(node);
        prefetch_window(inner.keys, inner);
        const std::size_t lo = child_for_bound(inner, limits.first_inside, 0);
        const std::size_t hi = limits.upper_unbounded ? inner.len : child_for_bound(inner, limits.first_past, lo);
        auto descend = [&](std::size_t position) {
            if (position >= inner.len) return;
            const std::size_t slot = inner.offset + position;
            const auto& bits = inner.bitmaps[slot];
            walk(*inner.children[slot], bits ? &*bits : nullptr, limits, whole_run, entries);
        };
        descend(lo);
        if (lo + 1 < hi) whole_run(inner, node_ids, lo + 1, hi);
        if (hi != lo) descend(hi);
    }

    // A boundary leaf: both ends of the range within it are searched for,
    // and the entries between them are passed on as one block.
    template <typename Entries>
    static void walk_leaf(const LeafNode& node, const Limits& limits, Entries&& entries) {
        prefetch_window(node.entries, node);
        const SortKey* keys = &node.entries[node.offset];
        const std::size_t first = count_below(keys, node.len, limits.first_inside);
        const std::size_t end = limits.upper_unbounded ? node.len : count_below(keys, node.len, limits.first_past);
        if (first < end) entries(std::span<const SortKey>(keys + first, end - first));
    }

    struct Facts {
        Bitmap ids;
        std::size_t entries = 0;
        std::size_t depth = 0;
    };

    // Checks one subtree whose entries must lie in [lower, upper) (absent: no limit).
    static Facts verify_node(const Node& node, const std::optional<SortKey>& lower,
                             const std::optional<SortKey>& upper) {
        check(node.offset + node.len <= NODE_CAPACITY, "window extends past the end of the node");
        auto in_window = [&](std::size_t slot) { return slot >= node.offset && slot < node.offset + node.len; };
        // On the leftmost path of the tree (no lower limit) the first key of
        // an internal node keeps its old value while smaller entries arrive
        // and the first child splits, so it can exceed the keys after it; it
        // is exempt from ordering there. Elsewhere it equals the lower limit.
        auto check_key = [&](SortKey key, const std::optional<SortKey>& previous, bool limited_above) {
            check(!previous || *previous < key, "entry keys do not strictly increase within a node");
            check(!lower || *lower <= key, "key below the separator of its subtree");
            check(!limited_above || !upper || key < *upper, "key not below the next separator of its subtree");
        };

        Facts facts;
        std::optional<SortKey> previous;
        if (node.is_leaf) {
            const LeafNode& l = leaf(node);
            std::array<ItemId, NODE_CAPACITY> ids;
            for (std::size_t i = 0; i < node.len; ++i) {
                SortKey key = l.entries[node.offset + i];
                check_key(key, previous, true);
                previous = key;
                ids[i] = entry_id(key);
            }
            facts.ids.add_many(ids.data(), node.len);
            facts.entries = node.len;
            return facts;
        }

        const InternalNode& inner = internal(node);
        check(inner.len >= 2, "internal node with fewer than two children");
        std::optional<std::size_t> depth;
        for (std::size_t slot = 0; slot < NODE_CAPACITY; ++slot) {
            if (!in_window(slot)) {
                check(!inner.bitmaps[slot] && !inner.children[slot], "filled slot outside the window");
                continue;
            }
            bool exempt = slot == node.offset && !lower;
            check_key(inner.keys[slot], previous, !exempt);
            if (!exempt) previous = inner.keys[slot];
            check(inner.children[slot] != nullptr, "used slot without a child");
            check(inner.bitmaps[slot].has_value(), "used slot without a bitmap");

            std::optional<SortKey> child_lower = slot == node.offset ? lower : inner.keys[slot];
            std::optional<SortKey> child_upper = slot + 1 < node.offset + node.len ? inner.keys[slot + 1] : upper;
            Facts child = verify_node(*inner.children[slot], child_lower, child_upper);
            check(!depth || *depth == child.depth, "leaves at different depths");
            depth = child.depth;
            check(child.ids == *inner.bitmaps[slot], "child bitmap differs from the ids of its subtree");
            facts.ids.unite_with(child.ids);
            facts.entries += child.entries;
        }
        facts.depth = *depth + 1;
        return facts;
    }
};

// ---- NodeView ----

bool RangedBTree::NodeView::is_leaf() const { return node_->is_leaf; }
std::size_t RangedBTree::NodeView::offset() const { return node_->offset; }
std::size_t RangedBTree::NodeView::len() const { return node_->len; }

SortKey RangedBTree::NodeView::entry_key(std::size_t position) const {
    check(position < node_->len, "position outside the window");
    std::size_t slot = node_->offset + position;
    return node_->is_leaf ? Impl::leaf(*node_).entries[slot] : Impl::internal(*node_).keys[slot];
}

RangedBTree::NodeView RangedBTree::NodeView::child(std::size_t position) const {
    check(!node_->is_leaf && position < node_->len, "no child at this position");
    const Node* child = Impl::internal(*node_).children[node_->offset + position].get();
    check(child != nullptr, "Missing child");
    return NodeView(child);
}

const Bitmap& RangedBTree::NodeView::bitmap(std::size_t position) const {
    check(!node_->is_leaf && position < node_->len, "no bitmap at this position");
    const auto& bits = Impl::internal(*node_).bitmaps[node_->offset + position];
    check(bits.has_value(), "no bitmap at this position");
    return *bits;
}

// ---- tree ----

// The root leaf is allocated by the first insertion: most attributes never
// hold a number, and a leaf is one and a half kilobytes.
RangedBTree::RangedBTree() = default;

RangedBTree::NodeView RangedBTree::root() const {
    static const LeafNode EMPTY_ROOT(NEW_ROOT_OFFSET);
    return NodeView(root_ ? root_.get() : &EMPTY_ROOT);
}
RangedBTree::~RangedBTree() = default;
RangedBTree::RangedBTree(RangedBTree&&) noexcept = default;
RangedBTree& RangedBTree::operator=(RangedBTree&&) noexcept = default;

bool RangedBTree::is_full(const Node& node) {
    return node.len > SPLIT_THRESHOLD && (node.offset == 0 || node.offset + node.len >= NODE_CAPACITY);
}

void RangedBTree::recenter(Node& node) {
    std::size_t target = (NODE_CAPACITY - node.len) / 2;
    if (target == node.offset) return;
    if (node.is_leaf) {
        move_slots(static_cast<LeafNode&>(node).entries, node.offset, target, node.len);
    } else {
        auto& inner = static_cast<InternalNode&>(node);
        move_slots(inner.keys, node.offset, target, node.len);
        move_slots(inner.bitmaps, node.offset, target, node.len);
        move_slots(inner.children, node.offset, target, node.len);
    }
    node.offset = target;
}

RangedBTree::Split RangedBTree::split(Node& node) {
    std::size_t keep = node.len / 2;
    std::size_t moved = node.len - keep;
    std::size_t first_moved = node.offset + keep;
    std::unique_ptr<Node> upper;
    SortKey separator;
    if (node.is_leaf) {
        auto& lower = static_cast<LeafNode&>(node);
        auto half = std::make_unique<LeafNode>(SPLIT_OFFSET);
        for (std::size_t i = 0; i < moved; ++i) move_slot(half->entries[SPLIT_OFFSET + i], lower.entries[first_moved + i]);
        separator = half->entries[SPLIT_OFFSET];
        upper = std::move(half);
    } else {
        auto& lower = static_cast<InternalNode&>(node);
        auto half = std::make_unique<InternalNode>(SPLIT_OFFSET);
        for (std::size_t i = 0; i < moved; ++i) {
            move_slot(half->keys[SPLIT_OFFSET + i], lower.keys[first_moved + i]);
            move_slot(half->bitmaps[SPLIT_OFFSET + i], lower.bitmaps[first_moved + i]);
            move_slot(half->children[SPLIT_OFFSET + i], lower.children[first_moved + i]);
        }
        separator = half->keys[SPLIT_OFFSET];
        upper = std::move(half);
    }
    upper->len = moved;
    node.len = keep;
    recenter(node);
    return Split{separator, std::move(upper)};
}

Bitmap RangedBTree::bitmap_of(const Node& node) {
    if (node.is_leaf) {
        const auto& l = static_cast<const LeafNode&>(node);
        std::array<ItemId, NODE_CAPACITY> ids;
        for (std::size_t i = 0; i < node.len; ++i) ids[i] = entry_id(l.entries[node.offset + i]);
        // A leaf's ids lie in value order, scattered over many containers:
        // dealt out by container, each is laid out once, at its final size.
        return Bitmap::of_ids(std::span<ItemId>(ids.data(), node.len));
    }
    const auto& inner = static_cast<const InternalNode&>(node);
    std::vector<const Bitmap*> parts;
    parts.reserve(node.len);
    for (std::size_t i = 0; i < node.len; ++i) {
        if (const auto& bits = inner.bitmaps[node.offset + i]) parts.push_back(&*bits);
    }
    return Bitmap::union_of(parts);
}

SortKey RangedBTree::first_key(const Node& node) {
    return node.is_leaf ? static_cast<const LeafNode&>(node).entries[node.offset]
                        : static_cast<const InternalNode&>(node).keys[node.offset];
}

void RangedBTree::grow_root() {
    Node& lower = *root_;
    Split halves = split(lower);
    Bitmap lower_ids = bitmap_of(lower);
    Bitmap upper_ids = bitmap_of(*halves.upper);

    SortKey lower_first = first_key(lower);

    auto grown = std::make_unique<InternalNode>(NEW_ROOT_OFFSET);
    grown->keys[NEW_ROOT_OFFSET] = lower_first;
    grown->bitmaps[NEW_ROOT_OFFSET] = std::move(lower_ids);
    grown->children[NEW_ROOT_OFFSET] = std::move(root_);
    grown->keys[NEW_ROOT_OFFSET + 1] = halves.separator;
    grown->bitmaps[NEW_ROOT_OFFSET + 1] = std::move(upper_ids);
    grown->children[NEW_ROOT_OFFSET + 1] = std::move(halves.upper);
    grown->len = 2;
    root_ = std::move(grown);
}

void RangedBTree::insert(NumericKey value, ItemId id) { insert_entry(entry_key_of(value, id)); }

// Each level's bitmap is changed on the way back up (removal) or down
// (insertion), and each is a chain of cold blocks; the path is walked once
// beforehand so that all the chains are asked for together.
void RangedBTree::prefetch_change(NumericKey value, ItemId id) const {
    constexpr std::size_t MOST = 16;
    const SortKey key = entry_key_of(value, id);
    std::array<const Bitmap*, MOST> bitmaps;
    std::size_t count = 0;
    bitmaps[count++] = &ids_;
    const Node* node = root_.get();
    while (node != nullptr && !node->is_leaf && count < MOST) {
        const auto& inner = static_cast<const InternalNode&>(*node);
        prefetch_window(inner.keys, inner);
        auto key_at = [&](std::size_t i) { return inner.keys[inner.offset + i]; };
        const std::size_t slot = inner.offset + descent_position(search(inner.len, key, key_at));
        if (const auto& bits = inner.bitmaps[slot]) bitmaps[count++] = &*bits;
        node = inner.children[slot].get();
    }
    if (node != nullptr && node->is_leaf) {
        const auto& leaf = static_cast<const LeafNode&>(*node);
        prefetch_window(leaf.entries, leaf);
    }
    Bitmap::prefetch_for_change(std::span<const Bitmap* const>(bitmaps.data(), count), id);
}

void RangedBTree::insert_entry(SortKey entry) {
    if (!root_) root_ = std::make_unique<LeafNode>(NEW_ROOT_OFFSET);
    if (is_full(*root_)) grow_root();
    if (insert_into(*root_, entry)) {
        ++size_;
        ids_.add(entry_id(entry));
    }
}

void RangedBTree::insert_many(std::vector<SortKey> entry_keys) {
    if (entry_keys.empty()) return;
    if (size_ > 0) {
        for (SortKey entry : entry_keys) insert_entry(entry);
        return;
    }
    // Batches often arrive in order (values that grow with the ids).
    if (!std::is_sorted(entry_keys.begin(), entry_keys.end())) sort_entry_keys(entry_keys);
    entry_keys.erase(std::unique(entry_keys.begin(), entry_keys.end()), entry_keys.end());
    std::unique_ptr<Node> built = build(entry_keys);
    Bitmap ids = bitmap_of(*built);
    // Nothing below throws: the nodes of an emptied tree go only now.
    root_ = std::move(built);
    ids_ = std::move(ids);
    size_ = entry_keys.size();
}

namespace {

// The start of run `run` when `count` items are cut into `runs` runs whose
// lengths differ by at most one, the longer runs first.
std::size_t run_start(std::size_t count, std::size_t runs, std::size_t run) {
    return run * (count / runs) + std::min(run, count % runs);
}

std::size_t runs_for(std::size_t count, std::size_t fill) { return (count + fill - 1) / fill; }

}  // namespace

// How many containers of 65,536 ids the keys' ids range over.
std::size_t RangedBTree::containers_spanned(const std::vector<SortKey>& sorted_keys) {
    ItemId low = std::numeric_limits<ItemId>::max(), high = 0;
    for (SortKey key : sorted_keys) {
        low = std::min(low, entry_id(key));
        high = std::max(high, entry_id(key));
    }
    return (high >> 16) - (low >> 16) + 1;
}

// The children per parent for a level whose nodes hold about `ids` ids each,
// spread over `containers` containers (see "Narrow levels" in the header):
// the fewest, from BULK_NARROW_FILL up, whose parents hold clear bitsets.
std::size_t RangedBTree::parent_fill(std::size_t ids, std::size_t containers) {
    constexpr std::size_t ARRAY_LIMIT = DEFAULT_MAX_SIZE;  // CRoaring's largest array container
    const std::size_t per_container = ids / containers;
    if (per_container > ARRAY_LIMIT) return BULK_INTERNAL_FILL;
    for (std::size_t fill = BULK_NARROW_FILL; fill < BULK_INTERNAL_FILL; fill *= 2) {
        if (fill * per_container > 2 * ARRAY_LIMIT) return fill;
    }
    return BULK_INTERNAL_FILL;
}

// Builds a tree of one or more sorted, distinct keys, level by level. A
// level of more nodes than its parents' fill has more than half that per
// parent, so every internal node gets at least two children. A parent's bitmap of a
// leaf is filled from the leaf's ids; of an internal child, it is the union
// of the child's own bitmaps, which is much cheaper than adding its ids one by
// one again.
std::unique_ptr<RangedBTree::Node> RangedBTree::build(const std::vector<SortKey>& sorted_keys) {
    const std::size_t count = sorted_keys.size();
    std::vector<std::unique_ptr<Node>> level(runs_for(count, BULK_LEAF_FILL));
    for (std::size_t i = 0; i < level.size(); ++i) {
        std::size_t first = run_start(count, level.size(), i);
        std::size_t len = run_start(count, level.size(), i + 1) - first;
        auto leaf = std::make_unique<LeafNode>((NODE_CAPACITY - len) / 2);
        std::copy_n(sorted_keys.begin() + static_cast<std::ptrdiff_t>(first), len,
                    leaf->entries.begin() + static_cast<std::ptrdiff_t>(leaf->offset));
        leaf->len = len;
        level[i] = std::move(leaf);
    }
    const std::size_t containers = containers_spanned(sorted_keys);
    while (level.size() > 1) {
        const std::size_t fill = parent_fill(count / level.size(), containers);
        std::vector<std::unique_ptr<Node>> parents(runs_for(level.size(), fill));
        for (std::size_t p = 0; p < parents.size(); ++p) {
            std::size_t first = run_start(level.size(), parents.size(), p);
            std::size_t len = run_start(level.size(), parents.size(), p + 1) - first;
            auto parent = std::make_unique<InternalNode>((NODE_CAPACITY - len) / 2);
            for (std::size_t i = 0; i < len; ++i) {
                std::size_t slot = parent->offset + i;
                std::unique_ptr<Node>& child = level[first + i];
                parent->keys[slot] = first_key(*child);
                parent->bitmaps[slot] = bitmap_of(*child);
                parent->children[slot] = std::move(child);
            }
            parent->len = len;
            parents[p] = std::move(parent);
        }
        level = std::move(parents);
    }
    return std::move(level.front());
}

bool RangedBTree::insert_into(Node& node, SortKey entry) {
    if (node.is_leaf) return insert_into_leaf(static_cast<LeafNode&>(node), entry);
    return insert_into_internal(static_cast<InternalNode&>(node), entry);
}

bool RangedBTree::insert_into_internal(InternalNode& node, SortKey entry) {
    prefetch_window(node.keys, node);
    auto key_at = [&](std::size_t i) { return node.keys[node.offset + i]; };
    std::size_t position = descent_position(search(node.len, entry, key_at));
    std::size_t slot = node.offset + position;
    check(node.children[slot] != nullptr, "Missing child");
    Node& child = *node.children[slot];
    if (is_full(child)) return split_child(node, position, entry);

    bool added = insert_into(child, entry);
    auto& bits = node.bitmaps[slot];
    check(bits.has_value(),
          child.is_leaf ? "Bitmap should be present for leaf" : "Bitmap should be present for internal");
    bits->add(entry_id(entry));  // already there when the pair was stored before
    if (node.offset == 0 || node.offset + node.len == NODE_CAPACITY) recenter(node);
    return added;
}

bool RangedBTree::insert_into_leaf(LeafNode& leaf, SortKey entry) {
    prefetch_window(leaf.entries, leaf);
    auto key_at = [&](std::size_t i) { return leaf.entries[leaf.offset + i]; };
    Position found = search(leaf.len, entry, key_at);
    if (found.exact) return false;  // stored already: a pair is kept once

    std::size_t pos = found.index;
    std::size_t len = leaf.len;
    if (leaf.offset > 0 && pos < len / 2) {
        move_slots(leaf.entries, leaf.offset, leaf.offset - 1, pos);
        --leaf.offset;
    } else {
        // Recentering after every insertion keeps the last slot free; removal only shrinks windows.
        check(leaf.offset + len < NODE_CAPACITY, "no free slot above a leaf window");
        move_slots(leaf.entries, leaf.offset + pos, leaf.offset + pos + 1, len - pos);
    }
    leaf.entries[leaf.offset + pos] = entry;
    ++leaf.len;
    if (leaf.offset == 0 || leaf.offset + leaf.len == NODE_CAPACITY) recenter(leaf);
    return true;
}

bool RangedBTree::split_child(InternalNode& parent, std::size_t position, SortKey entry) {
    std::size_t slot = parent.offset + position;
    Node& lower = *parent.children[slot];
    Split halves = split(lower);
    Bitmap upper_ids = bitmap_of(*halves.upper);
    auto& parent_bits = parent.bitmaps[slot];
    check(parent_bits.has_value(), "Bitmap must be initialized before split");
    // Subtracting the upper half's ids is exact only while no id is paired with
    // two values, one in each half. In place, since a new bitmap would cost an
    // allocation per container.
    if (has_repeated_ids()) {
        parent_bits = bitmap_of(lower);
    } else {
        parent_bits->subtract(upper_ids);
    }
    Bitmap& lower_ids = *parent_bits;

    // An entry equal to the separator belongs to the upper half: the separator
    // is that half's first entry, or a removed pair that still bounds it.
    bool added;
    if (halves.separator <= entry) {
        added = insert_into(*halves.upper, entry);
        upper_ids.add(entry_id(entry));
    } else {
        added = insert_into(lower, entry);
        lower_ids.add(entry_id(entry));
    }

    std::size_t end = parent.offset + parent.len;
    check(end < NODE_CAPACITY, "no free slot above an internal window");
    move_slots(parent.keys, slot + 1, slot + 2, end - (slot + 1));
    move_slots(parent.bitmaps, slot + 1, slot + 2, end - (slot + 1));
    move_slots(parent.children, slot + 1, slot + 2, end - (slot + 1));
    parent.keys[slot + 1] = halves.separator;
    parent.bitmaps[slot + 1] = std::move(upper_ids);
    parent.children[slot + 1] = std::move(halves.upper);
    ++parent.len;
    if (parent.offset == 0 || parent.offset + parent.len == NODE_CAPACITY) recenter(parent);
    return added;
}

namespace {

// Membership tests cost a few nanoseconds each, so asking every whole child
// about every candidate wins only while there are few of both; past that, one
// multi-way union (merged lazily, container by container) and one
// intersection are cheaper. Intersecting child by child allocates a bitmap per
// child and lost to the union on every measured shape.
constexpr std::size_t MAX_CANDIDATE_PROBES = 1024;
// Whole children this small are read out and their ids asked about, like the
// boundary ids: a narrow range covers a leaf or two, whose ids spread over many
// containers, and copying those into a union would allocate each container.
constexpr std::uint64_t MAX_WHOLE_IDS_PROBED = 2048;

}  // namespace

// A whole leaf is counted and read from its own entries, which lie together,
// rather than from its bitmap: a leaf's few ids can spread over many
// containers, each its own allocation.
std::uint64_t RangedBTree::count_whole(const RangeParts& parts) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < parts.whole.size(); ++i) {
        total += parts.whole_nodes[i]->is_leaf ? parts.whole_nodes[i]->len : parts.whole[i]->cardinality();
    }
    return total;
}

void RangedBTree::append_leaf_ids(const LeafNode& leaf, RangeParts& parts) {
    append_entry_ids(std::span<const SortKey>(&leaf.entries[leaf.offset], leaf.len), parts);
}

// Grown once and written in a plain loop: pushing one id at a time kept the
// vector's size in memory, a store and a load per id.
void RangedBTree::append_entry_ids(std::span<const SortKey> entries, RangeParts& parts) {
    const std::size_t start = parts.loose.size();
    parts.loose.resize(start + entries.size());
    ItemId* ids = parts.loose.data() + start;
    for (std::size_t i = 0; i < entries.size(); ++i) ids[i] = entry_id(entries[i]);
}

void RangedBTree::read_out_whole(RangeParts& parts) {
    auto& ids = parts.loose;
    for (std::size_t i = 0; i < parts.whole.size(); ++i) {
        const Node& node = *parts.whole_nodes[i];
        if (node.is_leaf) {
            append_leaf_ids(static_cast<const LeafNode&>(node), parts);
            continue;
        }
        const Bitmap& child = *parts.whole[i];
        std::size_t start = ids.size();
        ids.resize(start + child.cardinality());
        roaring_bitmap_to_uint32_array(child.raw(), ids.data() + start);
    }
    parts.whole.clear();
    parts.whole_nodes.clear();
    parts.runs.clear();
}

// Whether the leaves of a run hold their ids so thinly over their bitmaps'
// containers (each its own allocation) that reading their entries, which lie
// together, costs less than visiting the containers: fewer than ten ids to a
// container, as in a tree of a million ids, where a leaf's eighty spread over
// sixteen. Leaves of one tree are alike, so the run's first one is asked.
bool RangedBTree::leaves_spread_thin(const RangeParts& parts, const WholeRun& run) {
    constexpr std::size_t IDS_PER_CONTAINER = 10;
    if (run.end_part == run.first_part || !parts.whole_nodes[run.first_part]->is_leaf) return false;
    const std::size_t containers = std::size_t(parts.whole[run.first_part]->raw()->high_low_container.size);
    return parts.whole_nodes[run.first_part]->len < IDS_PER_CONTAINER * containers;
}

// Runs of whole leaves whose ids lie thinly are read from the leaves' entries,
// one leaf after another, rather than united from their bitmaps: sixty such
// leaves of a million-id tree would make a union visit a thousand scattered
// containers. The other runs stay whole.
void RangedBTree::read_out_whole_leaves(RangeParts& parts) {
    std::size_t kept_parts = 0;
    std::size_t kept_runs = 0;
    for (WholeRun run : parts.runs) {
        if (!leaves_spread_thin(parts, run)) {
            const std::size_t first = kept_parts;
            for (std::size_t i = run.first_part; i < run.end_part; ++i, ++kept_parts) {
                parts.whole[kept_parts] = parts.whole[i];
                parts.whole_nodes[kept_parts] = parts.whole_nodes[i];
            }
            run.first_part = first;
            run.end_part = kept_parts;
            parts.runs[kept_runs++] = run;
            continue;
        }
        for (std::size_t i = run.first_part; i < run.end_part; ++i) {
            if (i + 1 < run.end_part) {
                const auto& ahead = static_cast<const LeafNode&>(*parts.whole_nodes[i + 1]);
                prefetch_window(ahead.entries, ahead);
            }
            append_leaf_ids(static_cast<const LeafNode&>(*parts.whole_nodes[i]), parts);
        }
    }
    parts.whole.resize(kept_parts);
    parts.whole_nodes.resize(kept_parts);
    parts.runs.resize(kept_runs);
}

RangedBTree::RangeParts RangedBTree::range_parts(const Bound& lower, const Bound& upper) const {
    RangeParts parts;
    if (!root_) return parts;
    Impl::walk(
        *root_, &ids_, Impl::limits_of(lower, upper),
        [&](const InternalNode& node, const Bitmap* node_ids, std::size_t first, std::size_t end) {
            const std::size_t first_part = parts.whole.size();
            for (std::size_t slot = node.offset + first; slot < node.offset + end; ++slot) {
                if (!node.bitmaps[slot]) continue;
                parts.whole.push_back(&*node.bitmaps[slot]);
                parts.whole_nodes.push_back(node.children[slot].get());
            }
            parts.runs.push_back(WholeRun{&node, node_ids, first, end, first_part, parts.whole.size()});
        },
        [&](std::span<const SortKey> entries) { append_entry_ids(entries, parts); });
    if (!parts.whole.empty() && count_whole(parts) <= MAX_WHOLE_IDS_PROBED) read_out_whole(parts);
    return parts;
}

Bitmap RangedBTree::range(const Bound& lower, const Bound& upper, const Bitmap& candidates) const {
    RangeParts parts = range_parts(lower, upper);
    note_work(work_left(parts));
    auto& kept = parts.loose;
    // The boundary ids are filtered one by one before any bitmap is built:
    // they are few, and spread over many containers a bitmap would allocate.
    kept.resize(candidates.keep_held(kept));
    if (!parts.whole.empty() && candidates.cardinality() * parts.whole.size() > MAX_CANDIDATE_PROBES) {
        Bitmap result = candidates_in_whole(parts, candidates);
        sort_ids(std::span<ItemId>(kept.data(), kept.size()));
        result.add_many(kept.data(), kept.size());
        return result;
    }
    if (!parts.whole.empty()) {
        std::vector<ItemId> probed = candidates.to_vector();
        probed.resize(Bitmap::keep_held_by_any(probed, parts.whole));
        kept.insert(kept.end(), probed.begin(), probed.end());
    }
    return Bitmap::of_ids(std::span<ItemId>(kept.data(), kept.size()));
}

// The candidates held by the whole children of a range. Each run of whole
// children is either united, or, when it covers most of its node, taken as
// the node's candidates less those of the node's other children: the union
// then writes only the few children outside the run. That difference is
// exact only while every id has one value (an id with two could lie in a
// child of the run and in one outside it).
Bitmap RangedBTree::candidates_in_whole(const RangeParts& parts, const Bitmap& candidates) const {
    const bool complements_exact = !has_repeated_ids();
    std::vector<const Bitmap*> united;
    std::vector<Bitmap> complements;
    for (const WholeRun& run : parts.runs) {
        if (complements_exact && complement_is_cheaper(run)) {
            complements.push_back(candidates_in_complement(run, candidates));
        } else {
            united.insert(united.end(), parts.whole.begin() + std::ptrdiff_t(run.first_part),
                          parts.whole.begin() + std::ptrdiff_t(run.end_part));
        }
    }
    Bitmap result = Bitmap::select(candidates, united, {});
    for (const Bitmap& part : complements) result.unite_with(part);
    return result;
}

// Either way the candidates are looked up once in the bits of what is read,
// and reading costs about one step per id of the children read. The run
// itself reads its children; the complement reads the children outside the
// run and the node's own ids, which cost at most a block of 1,024 words per
// container (a bitset) and otherwise one step per id. Children of one node
// hold similar numbers of ids.
bool RangedBTree::complement_is_cheaper(const WholeRun& run) {
    constexpr std::uint64_t BITSET_COST = 2048;
    const std::size_t children = run.node->len;
    const std::size_t inside = run.end - run.first;
    const std::size_t outside = children - inside;
    if (run.node_ids == nullptr || inside <= outside) return false;
    const InternalNode& node = *run.node;
    for (std::size_t slot = node.offset; slot < node.offset + children; ++slot) {
        if (!node.bitmaps[slot]) return false;  // a child whose ids are not at hand cannot be taken away
    }
    const std::uint64_t node_ids = run.node_ids->estimated_cardinality();
    const std::uint64_t node_cost =
        std::min(node_ids, BITSET_COST * std::uint64_t(run.node_ids->raw()->high_low_container.size));
    return std::uint64_t(inside - outside) * (node_ids / children) > node_cost;
}

Bitmap RangedBTree::candidates_in_complement(const WholeRun& run, const Bitmap& candidates) {
    const InternalNode& node = *run.node;
    std::vector<const Bitmap*> outside;
    for (std::size_t position = 0; position < node.len; ++position) {
        if (position >= run.first && position < run.end) continue;
        if (const auto& bits = node.bitmaps[node.offset + position]) outside.push_back(&*bits);
    }
    const Bitmap* node_ids = run.node_ids;
    return Bitmap::select(candidates, std::span<const Bitmap* const>(&node_ids, 1), outside);
}

// Whole children are left in the parts only when they hold more ids than are
// read out one by one (MAX_WHOLE_IDS_PROBED); combining those counts as long.
std::size_t RangedBTree::work_left(const RangeParts& parts) {
    return parts.whole.empty() ? parts.loose.size() : LONG_WORK_IDS;
}

Bitmap RangedBTree::range(const Bound& lower, const Bound& upper) const {
    RangeParts parts = range_parts(lower, upper);
    note_work(work_left(parts));
    read_out_whole_leaves(parts);
    return Bitmap::union_with_ids(parts.whole, std::span<ItemId>(parts.loose.data(), parts.loose.size()));
}

bool RangedBTree::remove(NumericKey value, ItemId id) {
    if (!root_) return false;
    Removal removal = remove_from(*root_, entry_key_of(value, id), id, has_repeated_ids());
    if (!removal.removed) return false;
    --size_;
    if (!removal.id_remains) ids_.remove(id);
    return true;
}

RangedBTree::Removal RangedBTree::remove_from(Node& node, SortKey key, ItemId id, bool check_other_values) {
    if (node.is_leaf) {
        auto& leaf = static_cast<LeafNode&>(node);
        prefetch_window(leaf.entries, leaf);
        auto key_at = [&](std::size_t i) { return leaf.entries[leaf.offset + i]; };
        Position found = search(leaf.len, key, key_at);
        if (!found.exact) return {};

        // The shift overwrites the removed key, or the window drops its last slot.
        std::size_t idx = found.index;
        std::size_t len = leaf.len;
        if (idx < len / 2) {
            move_slots(leaf.entries, leaf.offset, leaf.offset + 1, idx);
            ++leaf.offset;
        } else {
            move_slots(leaf.entries, leaf.offset + idx + 1, leaf.offset + idx, len - idx - 1);
        }
        --leaf.len;

        Removal removal{true, false};
        if (check_other_values) {
            for (std::size_t i = 0; i < leaf.len && !removal.id_remains; ++i) {
                removal.id_remains = entry_id(leaf.entries[leaf.offset + i]) == id;
            }
        }
        return removal;
    }

    auto& inner = static_cast<InternalNode&>(node);
    prefetch_window(inner.keys, inner);
    auto key_at = [&](std::size_t i) { return inner.keys[inner.offset + i]; };
    std::size_t slot = inner.offset + descent_position(search(inner.len, key, key_at));
    check(inner.children[slot] != nullptr, "Missing child");
    Node& child = *inner.children[slot];
    Removal removal = remove_from(child, key, id, check_other_values);
    if (!removal.removed || removal.id_remains) return removal;

    auto& bits = inner.bitmaps[slot];
    check(bits.has_value(),
          child.is_leaf ? "Bitmap should be present for leaf" : "Bitmap should be present for internal");
    bits->remove(id);
    if (check_other_values) {
        for (std::size_t i = inner.offset; i < inner.offset + inner.len && !removal.id_remains; ++i) {
            removal.id_remains = i != slot && inner.bitmaps[i] && inner.bitmaps[i]->contains(id);
        }
    }
    return removal;
}

void RangedBTree::verify() const {
    if (!root_) return;
    Impl::Facts facts = Impl::verify_node(*root_, std::nullopt, std::nullopt);
    check(facts.entries == size_, "stored pair count differs from the size");
    check(facts.ids == ids_, "stored ids differ from the tree's id set");
}

}  // namespace quillmarsh
