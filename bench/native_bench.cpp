// Cost of the ordered tree: range queries against a plain sorted-vector scan,
// and insertion and removal throughput.
//
// Every tree holds n pairs (Int value, id) with ids 0..n-1 and values drawn
// uniformly from [0, n), inserted in random order. A range query selects a
// fixed fraction of the value span starting at a random value, restricted to
// a candidate bitmap holding every id; both contenders return a Bitmap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bitmap.h"
#include "key_sort.h"
#include "ranged_b_tree.h"

namespace quillmarsh {
namespace {

struct Pair {
    std::int64_t value;
    ItemId id;
};

std::vector<Pair> random_pairs(std::int64_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Pair> pairs;
    pairs.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        pairs.push_back({static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n)), static_cast<ItemId>(i)});
    }
    return pairs;
}

std::unique_ptr<RangedBTree> build_tree(const std::vector<Pair>& pairs) {
    auto tree = std::make_unique<RangedBTree>();
    for (const Pair& p : pairs) tree->insert(NumericKey::of_int(p.value), p.id);
    return tree;
}

Bitmap all_ids(std::int64_t n) {
    Bitmap b;
    roaring_bitmap_add_range(b.raw(), 0, static_cast<std::uint64_t>(n));
    return b;
}

// Trees and their pairs are built once per size and shared by the benchmarks.
struct Fixture {
    std::vector<Pair> pairs;
    std::unique_ptr<RangedBTree> tree;
    Bitmap candidates;
};

Fixture& fixture(std::int64_t n) {
    static std::map<std::int64_t, Fixture> fixtures;
    auto it = fixtures.find(n);
    if (it == fixtures.end()) {
        Fixture f;
        f.pairs = random_pairs(n, 0xbe7c4 + static_cast<std::uint64_t>(n));
        f.tree = build_tree(f.pairs);
        f.candidates = all_ids(n);
        it = fixtures.emplace(n, std::move(f)).first;
    }
    return it->second;
}

// Range arguments: n, then the selectivity in tenths of a percent.
void range_args(benchmark::internal::Benchmark* b) {
    for (std::int64_t n : {10'000, 100'000, 1'000'000}) {
        for (std::int64_t tenths : {1, 10, 100}) b->Args({n, tenths});
    }
}

std::vector<std::int64_t> query_starts(std::int64_t n, std::int64_t width) {
    std::mt19937_64 rng(42);
    std::vector<std::int64_t> starts(1024);
    for (auto& s : starts) s = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n - width + 1));
    return starts;
}

void label(benchmark::State& state, std::int64_t tenths) {
    state.SetLabel(std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%");
}

void BM_TreeRange(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const std::int64_t width = std::max<std::int64_t>(1, n * state.range(1) / 1000);
    Fixture& f = fixture(n);
    std::vector<std::int64_t> starts = query_starts(n, width);
    std::size_t q = 0;
    std::uint64_t returned = 0;
    for (auto _ : state) {
        std::int64_t lo = starts[q++ % starts.size()];
        Bitmap result = f.tree->range(Bound::included(NumericKey::of_int(lo)),
                                      Bound::excluded(NumericKey::of_int(lo + width)), f.candidates);
        returned += result.cardinality();
        benchmark::DoNotOptimize(result.raw());
    }
    state.counters["ids"] = benchmark::Counter(static_cast<double>(returned), benchmark::Counter::kAvgIterations);
    label(state, state.range(1));
}
BENCHMARK(BM_TreeRange)->Apply(range_args)->Unit(benchmark::kMicrosecond);

void BM_SortedVectorRange(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const std::int64_t width = std::max<std::int64_t>(1, n * state.range(1) / 1000);
    Fixture& f = fixture(n);
    struct Entry {
        SortKey value;
        ItemId id;
    };
    std::vector<Entry> sorted;
    sorted.reserve(f.pairs.size());
    for (const Pair& p : f.pairs) sorted.push_back({NumericKey::of_int(p.value).sort_key(), p.id});
    std::sort(sorted.begin(), sorted.end(),
              [](const Entry& a, const Entry& b) { return a.value < b.value || (a.value == b.value && a.id < b.id); });

    std::vector<std::int64_t> starts = query_starts(n, width);
    std::vector<ItemId> ids;
    std::size_t q = 0;
    std::uint64_t returned = 0;
    for (auto _ : state) {
        std::int64_t lo = starts[q++ % starts.size()];
        SortKey lower = NumericKey::of_int(lo).sort_key();
        SortKey upper = NumericKey::of_int(lo + width).sort_key();
        auto it = std::lower_bound(sorted.begin(), sorted.end(), lower,
                                   [](const Entry& e, SortKey key) { return e.value < key; });
        ids.clear();
        for (; it != sorted.end() && it->value < upper; ++it) ids.push_back(it->id);
        Bitmap result;
        result.add_many(ids.data(), ids.size());
        result.intersect_with(f.candidates);
        returned += result.cardinality();
        benchmark::DoNotOptimize(result.raw());
    }
    state.counters["ids"] = benchmark::Counter(static_cast<double>(returned), benchmark::Counter::kAvgIterations);
    label(state, state.range(1));
}
BENCHMARK(BM_SortedVectorRange)->Apply(range_args)->Unit(benchmark::kMicrosecond);

std::int64_t count_leaves(const RangedBTree::NodeView& node) {
    if (node.is_leaf()) return 1;
    std::int64_t leaves = 0;
    for (std::size_t i = 0; i < node.len(); ++i) leaves += count_leaves(node.child(i));
    return leaves;
}

// Builds a tree of n pairs from empty, in random value order. The leaf count
// stands for the memory: leaves are nearly all of the tree's slots.
void BM_TreeBuild(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    Fixture& f = fixture(n);
    for (auto _ : state) {
        std::unique_ptr<RangedBTree> tree = build_tree(f.pairs);
        benchmark::DoNotOptimize(tree.get());
        state.PauseTiming();
        tree.reset();  // freeing the nodes is not insertion work
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["leaves"] = static_cast<double>(count_leaves(f.tree->root()));
}
BENCHMARK(BM_TreeBuild)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A tree built from `pairs` as one batch, the way a new index files them.
std::unique_ptr<RangedBTree> bulk_tree(const std::vector<Pair>& pairs) {
    auto tree = std::make_unique<RangedBTree>();
    std::vector<SortKey> keys;
    keys.reserve(pairs.size());
    for (const Pair& p : pairs) keys.push_back(entry_key_of(NumericKey::of_int(p.value), p.id));
    tree->insert_many(std::move(keys));
    return tree;
}

// The same pairs given to an empty tree as one batch of entry keys.
void BM_TreeBulkBuild(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const std::vector<Pair>& pairs = fixture(n).pairs;
    std::int64_t leaves = 0;
    for (auto _ : state) {
        std::unique_ptr<RangedBTree> tree = bulk_tree(pairs);
        benchmark::DoNotOptimize(tree.get());
        state.PauseTiming();
        leaves = count_leaves(tree->root());
        tree.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["leaves"] = static_cast<double>(leaves);
}
BENCHMARK(BM_TreeBulkBuild)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Sorting a batch's entry keys, the bulk build's first step, against a
// comparison sort. Arguments: the shape (0 random floats in [0, 1), 1 ints
// of 100 values, 2 ints of 100,000 values, each with ids in batch order; 3
// random floats with ids shuffled) and the number of keys. Short batches
// take turns among many different inputs: sorting one input over and over,
// the branch predictor learns a few hundred keys' comparisons by heart and
// the comparison sort looks four times faster than it is.
std::vector<SortKey> batch_keys(std::int64_t n, std::int64_t shape, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<ItemId> ids(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<ItemId>(i);
    if (shape == 3) std::shuffle(ids.begin(), ids.end(), rng);
    std::vector<SortKey> keys;
    keys.reserve(ids.size());
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (ItemId id : ids) {
        NumericKey value = shape == 1   ? NumericKey::of_int(static_cast<std::int64_t>(rng() % 100))
                           : shape == 2 ? NumericKey::of_int(static_cast<std::int64_t>(rng() % 100'000))
                                        : NumericKey::of_float(unit(rng));
        keys.push_back(entry_key_of(value, id));
    }
    return keys;
}

template <bool radix>
void BM_SortEntryKeys(benchmark::State& state) {
    const std::int64_t n = state.range(1);
    std::vector<std::vector<SortKey>> inputs(static_cast<std::size_t>(std::max<std::int64_t>(1, (1 << 18) / n)));
    for (std::size_t k = 0; k < inputs.size(); ++k) inputs[k] = batch_keys(n, state.range(0), 7 + k);
    std::size_t turn = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<SortKey> sorted = inputs[turn++ % inputs.size()];
        state.ResumeTiming();
        if constexpr (radix) {
            sort_entry_keys(sorted);
        } else {
            std::sort(sorted.begin(), sorted.end());
        }
        benchmark::DoNotOptimize(sorted.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SortEntryKeys<true>)->ArgsProduct({{0, 1, 2, 3}, {64, 256, 1'024, 4'096, 65'536, 1'000'000}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortEntryKeys<false>)->ArgsProduct({{0, 1, 2, 3}, {64, 256, 1'024, 4'096, 65'536, 1'000'000}})->Unit(benchmark::kMicrosecond);

// A narrow range's answer made into a bitmap: `n` ids scattered over a
// million, in no order, as a range's boundary leaves hand them over (second
// argument 0), or already in order (1), which leaves only the containers to
// make. Inputs take turns, as above, so that no branch is learned by heart.
void BM_BitmapOfScatteredIds(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<std::vector<ItemId>> inputs(256);
    std::mt19937_64 rng(11);
    for (auto& ids : inputs) {
        for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<ItemId>(rng() % 1'000'000));
        if (state.range(1) != 0) std::sort(ids.begin(), ids.end());
    }
    // Each iteration takes every input in turn (copying it, which the
    // bitmap's making may reorder, costs a few nanoseconds of the figure).
    std::vector<ItemId> copy(n);
    for (auto _ : state) {
        for (const std::vector<ItemId>& ids : inputs) {
            std::copy(ids.begin(), ids.end(), copy.begin());
            Bitmap b = Bitmap::of_ids(std::span<ItemId>(copy));
            benchmark::DoNotOptimize(b.raw());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n * inputs.size()));
    state.counters["ns_per_bitmap"] = benchmark::Counter(
        static_cast<double>(state.iterations() * inputs.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BitmapOfScatteredIds)->ArgsProduct({{32, 96, 400}, {0, 1}})->Unit(benchmark::kMicrosecond);

// Times `operate(tree, pairs)` on a tree bulk-built afresh from `pairs` for
// every iteration (the build, the copy of the pairs it may change and the
// teardown untimed), and reports the leaves the operations leave behind.
template <typename Operate>
void time_after_bulk(benchmark::State& state, const std::vector<Pair>& pairs, std::int64_t operations,
                     Operate&& operate) {
    std::int64_t leaves = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Pair> current = pairs;
        std::unique_ptr<RangedBTree> tree = bulk_tree(current);
        state.ResumeTiming();
        operate(*tree, current);
        state.PauseTiming();
        leaves = count_leaves(tree->root());
        tree.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * operations);
    state.counters["leaves"] = static_cast<double>(leaves);
}

// Inserts m new pairs (new ids, random values) one by one into a tree of n
// bulk-built pairs: the cost of the first insertions a fuller bulk build makes
// split its nodes. Arguments: n, m.
void BM_TreeInsertAfterBulk(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const std::int64_t m = state.range(1);
    std::mt19937_64 rng(0x1f83d9ab);
    std::vector<std::int64_t> values(static_cast<std::size_t>(m));
    for (auto& v : values) v = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n));
    time_after_bulk(state, fixture(n).pairs, m, [&](RangedBTree& tree, std::vector<Pair>&) {
        for (std::int64_t i = 0; i < m; ++i) {
            tree.insert(NumericKey::of_int(values[static_cast<std::size_t>(i)]), static_cast<ItemId>(n + i));
        }
    });
}
BENCHMARK(BM_TreeInsertAfterBulk)
    ->Args({100'000, 1'000})
    ->Args({100'000, 20'000})
    ->Args({1'000'000, 10'000})
    ->Args({1'000'000, 200'000})
    ->Unit(benchmark::kMicrosecond);

// Moves m random stored pairs of a bulk-built tree of n to new values (remove,
// then insert), as attribute assignments do. Arguments: n, m.
void BM_TreeChurnAfterBulk(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    const std::int64_t m = state.range(1);
    const std::vector<Pair>& pairs = fixture(n).pairs;
    std::mt19937_64 rng(11);
    std::vector<std::pair<std::size_t, std::int64_t>> moves(static_cast<std::size_t>(m));
    for (auto& [index, value] : moves) {
        index = rng() % pairs.size();
        value = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n));
    }
    time_after_bulk(state, pairs, m, [&](RangedBTree& tree, std::vector<Pair>& current) {
        for (const auto& [index, value] : moves) {
            Pair& p = current[index];
            tree.remove(NumericKey::of_int(p.value), p.id);
            p.value = value;
            tree.insert(NumericKey::of_int(p.value), p.id);
        }
    });
}
BENCHMARK(BM_TreeChurnAfterBulk)
    ->Args({100'000, 1'000})
    ->Args({100'000, 20'000})
    ->Args({1'000'000, 10'000})
    ->Args({1'000'000, 200'000})
    ->Unit(benchmark::kMicrosecond);

// Removes 1000 stored pairs from a tree of n, then puts them back untimed:
// the tree stays at n pairs, with emptied slots reused.
void BM_TreeRemove(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    Fixture& f = fixture(n);
    std::mt19937_64 rng(7);
    std::vector<Pair> batch(1000);
    std::int64_t removed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (Pair& p : batch) p = f.pairs[rng() % f.pairs.size()];
        std::sort(batch.begin(), batch.end(), [](const Pair& a, const Pair& b) { return a.id < b.id; });
        batch.erase(std::unique(batch.begin(), batch.end(), [](const Pair& a, const Pair& b) { return a.id == b.id; }),
                    batch.end());
        state.ResumeTiming();
        for (const Pair& p : batch) benchmark::DoNotOptimize(f.tree->remove(NumericKey::of_int(p.value), p.id));
        state.PauseTiming();
        for (const Pair& p : batch) f.tree->insert(NumericKey::of_int(p.value), p.id);
        removed += static_cast<std::int64_t>(batch.size());
        batch.resize(1000);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(removed);
}
BENCHMARK(BM_TreeRemove)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillmarsh

BENCHMARK_MAIN();
