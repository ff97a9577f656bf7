// RangedBTree: the ordered (NumericKey, ItemId) pairs of one attribute.
//
// What it holds. Every pair is stored as its 128-bit entry key: the value's
// 96-bit sort key times 2^32 plus the id, so entries of equal value are ordered
// by id and each pair has exactly one place. The key alone gives the order, the
// id and the value's sort key; the value itself is not kept, so an Int and an
// equal Float are the same value here. Leaves hold entry keys; internal nodes
// hold, per child, a separator (an entry key), the child, and a Roaring bitmap
// of every id stored below that child. The bitmaps let a range query take
// each child that lies wholly inside the range as a whole, and only scan the
// two boundary leaves entry by entry.
//
// Node layout. Every node is a fixed array of NODE_CAPACITY slots of which a
// contiguous window [offset, offset + len) is in use. The window floats: it is
// recentered to (NODE_CAPACITY - len) / 2 whenever an insertion leaves it
// touching either end, so a leaf insertion can shift whichever side of the
// insertion point is cheaper. A node is split before it is descended into, as
// soon as it holds more than SPLIT_THRESHOLD entries and its window touches an
// end; an insertion therefore never revisits a node it has passed. The root is
// split the same way, which is the only way the tree grows in height.
//
// Node sizes (x86-64): a leaf is a 32-byte header plus 96 plain 16-byte keys,
// 1568 bytes; an internal node adds to its 96 keys 96 optional bitmaps (16
// bytes each) and 96 child pointers, 3872 bytes. Key slots outside the window
// are never read (a new node leaves them uninitialised, a shift leaves stale
// keys behind); bitmap and child slots outside the window are always empty.
//
// Invariants (checked by verify()):
//   - offset + len <= NODE_CAPACITY, and an internal node's bitmaps and
//     children fill exactly its window;
//   - entry keys strictly increase across a node's window;
//   - every entry of child i (i past the first) is at least separator i, and
//     every entry of child i - 1 is below it;
//   - one exception: the first separator of an internal node is never
//     lowered. Off the leftmost path of the tree it equals the separator that
//     leads to the node, a true lower bound. On the leftmost path smaller
//     entries keep arriving below it, and once the first child splits, the
//     new separator sorts before it. Descent does not depend on that key: the
//     node search sends everything below the second separator to the first
//     child whatever the first key holds;
//   - the bitmap of child i is exactly the set of ids stored below child i;
//   - all leaves are at the same depth.
// Removal never merges, frees or recenters nodes and never touches separators:
// leaves can become empty, a separator can outlive the entry it was copied
// from, and a window can be left touching an end until the next insertion
// through that node recenters it.
//
// Pairs are stored at most once. Inserting a stored pair again, or meeting a
// separator equal to the pair (stored, or removed since), descends into the
// child of that separator, where the leaf finds the pair and changes nothing.
// The same id may be paired with several values; the per-child bitmaps stay
// exact then too, at the cost of a check per level on removal that is skipped
// while every stored id is paired with one value only.
//
// Batches. insert_many takes pairs as entry keys. A tree that holds pairs
// already takes them one by one, exactly as insert does. An empty tree (never
// filled, or emptied by removal, whose nodes are then dropped) is built bottom
// up instead: the keys are sorted and deduplicated, cut into
// ceil(n / BULK_LEAF_FILL) leaves whose sizes differ by at most one, and each
// level is grouped into parents the same way (at most BULK_INTERNAL_FILL
// children, at least two; see below for BULK_NARROW_FILL) until one node
// remains. Every window is centered;
// every separator is the first entry key of its child's subtree, so the first
// key of every node is a true lower bound, and the bitmaps are exact as
// always. The new nodes are built aside and only then replace the tree's, so
// a failed allocation leaves the tree as it was.
//
// Narrow levels. A range reads the bitmaps of the children it covers whole,
// and what that costs depends on their containers: a bitset container (more
// than 4,096 of its 65,536 ids present) is read 1,024 words at a time, an
// array one step per id. A node of BULK_INTERNAL_FILL children whose bitmaps
// are arrays can cost a range half of all the ids below it. So a level whose
// nodes hold array bitmaps is grouped into the fewest children, from
// BULK_NARROW_FILL up by doubling, whose parents hold bitsets with room to
// spare (twice the array limit per container): the node that a range cuts
// through then has a few array children, and the level above it bitsets.
// With 500k ids over 9 containers, nodes of 5,100 ids go 16 to a parent
// instead of 64; with a million ids over 16 containers, 32 to a parent.
// The tree is at most one level higher. The extra bitsets cost little: an
// index of a million objects with five numeric attributes took 295 bytes per
// object where it took 293.
//
// Bulk fill. Leaves get 80 of their 96 slots, fuller than random insertion
// leaves them (a leaf splits at about 95 entries into two halves that grow
// from 47), so a bulk-built tree takes about a sixth less leaf memory than
// one built by single insertions; leaves are nearly all of the tree's slots,
// and fewer leaves also mean fewer per-child bitmaps. The price is paid when
// the tree grows: a leaf splits after about fifteen more insertions, where a
// two-thirds-full one took thirty, and a split (a new leaf, a bitmap of the
// moved ids, and those ids taken out of the old one) costs several times an
// insertion. Measured on an index of 100k objects with four numeric
// attributes (instructions per added object), growing it by 2% or 10% costs
// within a tenth of what it cost with 64-entry leaves, by 30% a quarter more,
// the splits that the fuller leaves bring forward; with 88 the 10% growth
// cost half as much again, and with 96 the first insertion into every leaf
// splits it (four times the cost at 2%).
// Internal nodes are few, so their fill saves nothing worth having; they keep
// two thirds (64 children), which lets them absorb the leaf splits for long.
//
// Costs: insertion and removal are O(height) node visits plus one leaf shift of
// at most half a window; a range query visits at most two nodes per level and
// unites the bitmaps of the children strictly inside the range in one
// multi-way union (restricted to candidates by one intersection, or, for few
// candidates and few children, by asking the children about each candidate).
// With no candidates, the leaves it covers whole are read from their entries
// instead of their bitmaps when their few ids spread over many containers,
// and those ids and the whole children's bitmaps are united container key by
// container key (in a block of bits when the answer is dense).
// Memory is dominated by the fixed 96-slot arrays, independent of fill: about
// 16 bytes per slot in leaves, whose slots are nearly all the tree's slots.
//
// No locking: the owner of the tree serialises writers against readers.
#pragma once

#include <absl/container/inlined_vector.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bitmap.h"
#include "block_pool.h"
#include "numeric_key.h"

namespace quillmarsh {

enum class BoundKind { Included, Excluded, Unbounded };

struct Bound {
    BoundKind kind;
    NumericKey key;

    static Bound included(NumericKey k) { return {BoundKind::Included, k}; }
    static Bound excluded(NumericKey k) { return {BoundKind::Excluded, k}; }
    static Bound unbounded() { return {BoundKind::Unbounded, NumericKey::of_int(0)}; }
};

// The tree's ordering key of a pair: sort key * 2^32 + id.
inline SortKey entry_key_of(const NumericKey& value, ItemId id) { return (value.sort_key() << 32) | id; }

class RangedBTree {
    struct Node;

public:
    static constexpr std::size_t NODE_CAPACITY = 96;
    static constexpr std::size_t SPLIT_THRESHOLD = 85;
    static constexpr std::size_t NEW_ROOT_OFFSET = 48;
    static constexpr std::size_t SPLIT_OFFSET = 24;
    // Entries per leaf and children per internal node of a bulk-built tree.
    static constexpr std::size_t BULK_LEAF_FILL = 80;
    static constexpr std::size_t BULK_INTERNAL_FILL = 64;
    static constexpr std::size_t BULK_NARROW_FILL = 8;

    // Read-only view of one node, for inspection in tests and diagnostics.
    // Positions are relative to the node's window (0 .. len() - 1).
    class NodeView {
    public:
        bool is_leaf() const;
        std::size_t offset() const;
        std::size_t len() const;
        SortKey entry_key(std::size_t position) const;  // a leaf's entry or an internal separator
        NodeView child(std::size_t position) const;     // internal nodes only
        const Bitmap& bitmap(std::size_t position) const;  // internal nodes only

    private:
        friend class RangedBTree;
        explicit NodeView(const Node* node) : node_(node) {}
        const Node* node_;
    };

    RangedBTree();
    ~RangedBTree();
    // A moved-from tree may only be destroyed or assigned to.
    RangedBTree(RangedBTree&&) noexcept;
    RangedBTree& operator=(RangedBTree&&) noexcept;
    RangedBTree(const RangedBTree&) = delete;
    RangedBTree& operator=(const RangedBTree&) = delete;

    void insert(NumericKey value, ItemId id);
    // Inserts many pairs given by their entry keys (entry_key_of(value, id)).
    // An empty tree is built bottom-up from the sorted keys, which beats
    // inserting them in random order the more the larger the batch, with
    // leaves fuller than insertion leaves them; a tree that holds pairs already takes
    // them one by one, as insert does. Pairs repeated in the batch or stored
    // already are kept once. An empty batch changes nothing.
    void insert_many(std::vector<SortKey> entry_keys);
    Bitmap range(const Bound& lower, const Bound& upper, const Bitmap& candidates) const;
    // Every id in the range, unrestricted.
    Bitmap range(const Bound& lower, const Bound& upper) const;
    bool remove(NumericKey value, ItemId id);
    // Starts loading what inserting or removing the pair changes in the
    // per-child bitmaps on its path and in the tree's id set, for a caller
    // that asks for several changes together before making them.
    void prefetch_change(NumericKey value, ItemId id) const;
    void verify() const;
    std::size_t size() const { return size_; }

    NodeView root() const;

private:
    friend struct RangedBTreeTestAccess;

    // The parts of an entry key.
    static ItemId entry_id(SortKey entry_key) { return static_cast<ItemId>(entry_key); }
    static SortKey entry_value(SortKey entry_key) { return entry_key >> 32; }

    struct Node {
        Node(bool leaf, std::size_t first) : is_leaf(leaf), offset(first) {}
        virtual ~Node() = default;
        const bool is_leaf;
        std::size_t len = 0;
        std::size_t offset;
    };

    // Nodes come from 2 MB regions on huge pages: a query descends through
    // nodes scattered over the whole tree, and a tree of a million values
    // spans thousands of 4 KB pages.
    struct LeafNode final : Node, PooledInRegions<LeafNode> {
        explicit LeafNode(std::size_t first) : Node(true, first) {}
        std::array<SortKey, NODE_CAPACITY> entries;
    };

    struct InternalNode final : Node, PooledInRegions<InternalNode> {
        explicit InternalNode(std::size_t first) : Node(false, first) {}
        std::array<SortKey, NODE_CAPACITY> keys;
        std::array<std::optional<Bitmap>, NODE_CAPACITY> bitmaps;
        std::array<std::unique_ptr<Node>, NODE_CAPACITY> children;
    };

    struct Split {
        SortKey separator;
        std::unique_ptr<Node> upper;
    };

    struct Removal {
        bool removed = false;
        bool id_remains = false;  // the subtree still holds the id under another value
    };

    // The children of one node that lie wholly inside a range: window
    // positions [first, end) of `node`, whose own ids are `node_ids`, and
    // places [first_part, end_part) of their bitmaps in RangeParts::whole.
    struct WholeRun {
        const InternalNode* node;
        const Bitmap* node_ids;
        std::size_t first, end;
        std::size_t first_part, end_part;
    };

    // What a range covers: the bitmaps of the children lying wholly inside
    // it, and the ids of the boundary leaves' entries inside it. Whole
    // children holding few ids in all are read out among the boundary ids.
    // Held inline up to the sizes of a narrow range: a call allocates nothing
    // for them, and large blocks freed per call made the allocator merge its
    // free lists each time.
    struct RangeParts {
        absl::InlinedVector<const Bitmap*, 8> whole;
        absl::InlinedVector<const Node*, 8> whole_nodes;  // the subtree behind each of `whole`
        absl::InlinedVector<WholeRun, 4> runs;
        absl::InlinedVector<ItemId, 2 * NODE_CAPACITY> loose;  // two boundary leaves
    };
    static std::uint64_t count_whole(const RangeParts& parts);
    // About how many ids a range's parts leave to combine, for a notice of long work.
    static std::size_t work_left(const RangeParts& parts);
    static void read_out_whole(RangeParts& parts);
    static bool leaves_spread_thin(const RangeParts& parts, const WholeRun& run);
    static void read_out_whole_leaves(RangeParts& parts);
    static void append_leaf_ids(const LeafNode& leaf, RangeParts& parts);
    static void append_entry_ids(std::span<const SortKey> entries, RangeParts& parts);
    RangeParts range_parts(const Bound& lower, const Bound& upper) const;
    Bitmap candidates_in_whole(const RangeParts& parts, const Bitmap& candidates) const;
    static bool complement_is_cheaper(const WholeRun& run);
    static Bitmap candidates_in_complement(const WholeRun& run, const Bitmap& candidates);

    struct Impl;  // range search and verification helpers

    static bool is_full(const Node& node);
    static void recenter(Node& node);
    static Split split(Node& node);
    static Bitmap bitmap_of(const Node& node);
    static SortKey first_key(const Node& node);
    static std::unique_ptr<Node> build(const std::vector<SortKey>& sorted_keys);
    static std::size_t containers_spanned(const std::vector<SortKey>& sorted_keys);
    static std::size_t parent_fill(std::size_t ids, std::size_t containers);

    void insert_entry(SortKey entry);

    void grow_root();
    bool insert_into(Node& node, SortKey entry);
    bool insert_into_internal(InternalNode& node, SortKey entry);
    static bool insert_into_leaf(LeafNode& leaf, SortKey entry);
    bool split_child(InternalNode& parent, std::size_t position, SortKey entry);
    Removal remove_from(Node& node, SortKey key, ItemId id, bool check_other_values);
    bool has_repeated_ids() const { return size_ != ids_.cardinality(); }

    std::unique_ptr<Node> root_;
    std::size_t size_ = 0;
    Bitmap ids_;  // every id stored, so repeated ids show as size_ > cardinality
};

}  // namespace quillmarsh
