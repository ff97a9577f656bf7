// StoredItem and the slot table of an index.
//
// Slot i of an index holds the item of the object whose ItemId is i: finding
// an object by id is two array accesses (page, then slot), or one hash lookup
// while the table is sparse. An item is 16 bytes and an empty slot is an item
// without an object.
//
// Items of a nested index carry a ParentLink: the nested core that holds them,
// the ancestors of the referring object when the item was registered, and
// every object of the parent index that refers to this one (`referrers`, what
// a dotted-path query maps a matching nested object back to). `owner_id` is
// the referrer that the chain of ancestors follows: the latest registration,
// moved to the lowest remaining referrer when the recorded one lets go. Only
// nested items have one, so it lives in the link rather than in every item.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "block_pool.h"
#include "hybrid_set.h"
#include "prefetch.h"
#include "py_ref.h"
#include "referrer_set.h"
#include "sparse_slots.h"

namespace quillmarsh {

class IndexCore;
using WeakCore = std::weak_ptr<IndexCore>;

// Every nested item has one, made and dropped with it: a pool serves them
// faster than the general heap, which searches its bins for each.
struct ParentLink : PooledInRegions<ParentLink> {
    HybridSet ancestor_ids;
    WeakCore holder;
    ReferrerSet referrers;
    ItemId owner_id = 0;

    ParentLink copy() const { return ParentLink{{}, ancestor_ids.clone(), holder, referrers.clone(), owner_id}; }
};

struct StoredItem {
    StoredItem() = default;
    StoredItem(PyShared shared, std::unique_ptr<ParentLink> parent_link)
        : object(std::move(shared)), link(std::move(parent_link)) {}

    PyShared object;
    std::unique_ptr<ParentLink> link;

    bool is_empty() const { return !object; }
    StoredItem copy() const {
        return StoredItem{object, link ? std::make_unique<ParentLink>(link->copy()) : nullptr};
    }
};

static_assert(sizeof(StoredItem) == 16);

// A table starts sparse: its items live in a hash table keyed by id. Nested
// indexes and rebased views often hold objects whose ids lie far apart, and a
// page for each would cost kilobytes to clear and to free (a rebased view of
// ten thousand objects spread over a million ids would take 25 MB of pages
// where its hash table takes under half a megabyte). Past SPARSE_LIMIT items
// the table moves to pages for good, once its items would fill the pages
// their ids span by at least MIN_ITEMS_PER_PAGE each.
//
// Pages hold PAGE_SIZE items each and are allocated when a slot of the page
// is first stored. Ids are process-wide and keep growing, so the page
// directory starts at the lowest page stored: a table of recent objects in a
// process that has made billions pays for the pages its own ids span, not
// for a pointer per PAGE_SIZE ids ever handed out (94 MB near id 3e9).
//
// Item addresses stay valid until the next store or clear_slot.
class SlotTable {
public:
    static constexpr std::size_t PAGE_BITS = 8;
    static constexpr std::size_t PAGE_SIZE = std::size_t(1) << PAGE_BITS;
    static constexpr std::size_t SPARSE_LIMIT = 512;
    // A page costs 6 KB: at this fill an item costs at most 192 bytes of
    // pages against 43 to 85 in the hash table, and is then read directly.
    static constexpr std::size_t MIN_ITEMS_PER_PAGE = 32;

    // The item in slot `id`, or null when the slot is beyond the table or empty.
    const StoredItem* find(ItemId id) const { return const_cast<SlotTable*>(this)->find(id); }
    StoredItem* find(ItemId id) {
        if (!paged_) {
            auto* slot = sparse_.find(id);
            return slot != nullptr ? &slot->item : nullptr;
        }
        Page* page = page_holding(id);
        if (page == nullptr) return nullptr;
        StoredItem& item = page->items[slot_in_page(id)];
        return item.is_empty() ? nullptr : &item;
    }
    // The object in slot `id`, or null when the slot is beyond the table or
    // empty. Reads the page's address array, not the item and its holder.
    PyObject* object_at(ItemId id) const {
        if (!paged_) {
            const auto* slot = sparse_.find(id);
            return slot != nullptr ? slot->object : nullptr;
        }
        const Page* page = page_holding(id);
        return page != nullptr ? page->objects[slot_in_page(id)] : nullptr;
    }
    // Starts loading the item in slot `id` into the cache (for a sparse
    // table, the line where the search for it starts).
    void prefetch(ItemId id) const {
        if (!paged_) {
            sparse_.prefetch(id);
        } else if (const Page* page = page_holding(id)) {
            __builtin_prefetch(&page->items[slot_in_page(id)]);
        }
    }
    // Starts loading the address entries that `addresses` will read for `ids`.
    // Ascending ids close together share cache lines of a page's address
    // array (eight ids a line); each line is asked for once, not once per id.
    void prefetch_addresses(std::span<const ItemId> ids) const {
        if (!paged_) {
            for (ItemId id : ids) sparse_.prefetch(id);
            return;
        }
        std::uintptr_t last_line = 0;
        for (ItemId id : ids) {
            const Page* page = page_holding(id);
            if (page == nullptr) continue;
            const auto* entry = &page->objects[slot_in_page(id)];
            const auto line = reinterpret_cast<std::uintptr_t>(entry) / CACHE_LINE;
            if (line != last_line) __builtin_prefetch(entry);
            last_line = line;
        }
    }
    // Writes the object address of each id's item to `out` (null for an
    // empty slot) and starts loading each object into the cache. Ids in
    // ascending order mostly share a page, whose pointer is looked up once
    // per run rather than once per id.
    void addresses(std::span<const ItemId> ids, PyObject** out) const {
        if (!paged_) {
            for (std::size_t k = 0; k < ids.size(); ++k) {
                out[k] = object_at(ids[k]);
                if (out[k] != nullptr) __builtin_prefetch(out[k], 1);
            }
            return;
        }
        std::size_t current = SIZE_MAX;
        const Page* page = nullptr;
        for (std::size_t k = 0; k < ids.size(); ++k) {
            std::size_t wanted = directory_slot(ids[k]);
            if (wanted != current) {
                current = wanted;
                page = wanted < pages_.size() ? pages_[wanted].get() : nullptr;
            }
            PyObject* address = page != nullptr ? page->objects[ids[k] & (PAGE_SIZE - 1)] : nullptr;
            if (address != nullptr) __builtin_prefetch(address, 1);
            out[k] = address;
        }
    }
    // One past the largest id ever stored: the table's length.
    std::size_t size() const { return length_; }
    // Whether the table has moved to pages, and its directory's length; for tests.
    bool paged() const { return paged_; }
    std::size_t directory_length() const { return pages_.size(); }
    // Prepares for `count` items whose ids lie in [min_id, max_id].
    void reserve(std::size_t count, ItemId min_id, ItemId max_id) {
        if (!paged_ && fills_pages(sparse_.size() + count, std::min(lowest(), min_id), std::max(highest(), max_id))) {
            move_to_pages();
        }
        if (paged_) {
            cover(min_id, max_id);
        } else {
            sparse_.reserve(sparse_.size() + count);
        }
    }
    // Stores `item` in slot `id`, growing the table; drops what the slot held.
    void store(ItemId id, StoredItem item) {
        const ItemId low = std::min(lowest(), id);
        const ItemId high = std::max(highest(), id);
        length_ = std::max(length_, static_cast<std::size_t>(id) + 1);
        if (!paged_) {
            lowest_ = low;
            // Counting the id as new even when it replaces an item only
            // moves a table that is dense enough already, one item early.
            if (!fills_pages(sparse_.size() + 1, low, high)) {
                PyObject* object = item.object.get();
                sparse_.insert_or_assign(id, std::move(item), object);
                return;
            }
            move_to_pages();
        }
        store_in_page(id, std::move(item));
    }
    void clear_slot(ItemId id) {
        if (!paged_) {
            sparse_.erase(id);
        } else if (find(id) != nullptr) {
            Page& page = *pages_[directory_slot(id)];
            page.items[id & (PAGE_SIZE - 1)] = StoredItem{};
            page.objects[id & (PAGE_SIZE - 1)] = nullptr;
        }
    }
    // The ids of the filled slots, ascending. Reads a page's address array,
    // not its items.
    std::vector<ItemId> filled_ids() const {
        std::vector<ItemId> ids;
        if (!paged_) {
            ids.reserve(sparse_.size());
            sparse_.for_each([&](const auto& slot) { ids.push_back(slot.id); });
            std::sort(ids.begin(), ids.end());
            return ids;
        }
        for (std::size_t page = 0; page < pages_.size(); ++page) {
            if (!pages_[page]) continue;
            for (std::size_t i = 0; i < PAGE_SIZE; ++i) {
                if (pages_[page]->objects[i] != nullptr) ids.push_back(id_at(page, i));
            }
        }
        return ids;
    }
    // Calls f(id, item) for every filled slot, in ascending id order.
    template <typename F>
    void for_each(F&& f) const {
        if (!paged_) {
            // Sorted with their addresses, which stay valid while the table
            // is not changed: the items are not looked up a second time.
            std::vector<std::pair<ItemId, const StoredItem*>> filled;
            filled.reserve(sparse_.size());
            sparse_.for_each([&](const auto& slot) { filled.emplace_back(slot.id, &slot.item); });
            std::sort(filled.begin(), filled.end());
            for (const auto& [id, item] : filled) f(id, *item);
            return;
        }
        for (std::size_t page = 0; page < pages_.size(); ++page) {
            if (!pages_[page]) continue;
            for (std::size_t i = 0; i < PAGE_SIZE; ++i) {
                const StoredItem& item = pages_[page]->items[i];
                if (!item.is_empty()) f(id_at(page, i), item);
            }
        }
    }

private:
    // The objects are also kept apart from their items: building a result
    // list reads 8 bytes per id instead of a whole item. Pages come from 2 MB
    // regions on huge pages: a result list reads one page per id, scattered
    // over all of them, and with 4 KB pages nearly every such read also
    // missed the address translation cache.
    struct Page : PooledInRegions<Page> {
        std::array<StoredItem, PAGE_SIZE> items;
        std::array<PyObject*, PAGE_SIZE> objects{};
    };

    static std::size_t slot_in_page(ItemId id) { return id & (PAGE_SIZE - 1); }
    // Whether `count` items with ids in [low, high] belong in pages.
    static bool fills_pages(std::size_t count, ItemId low, ItemId high) {
        const std::size_t spanned = (std::size_t(high) >> PAGE_BITS) - (std::size_t(low) >> PAGE_BITS) + 1;
        return count > SPARSE_LIMIT && count >= spanned * MIN_ITEMS_PER_PAGE;
    }
    // The lowest and highest ids a sparse table has stored; an empty table
    // gives an empty range, which any id widens.
    ItemId lowest() const { return length_ == 0 ? ItemId(-1) : lowest_; }
    ItemId highest() const { return length_ == 0 ? 0 : ItemId(length_ - 1); }
    // The directory entry of the page holding `id`. An id below the first
    // page wraps to a huge value, past the directory's end.
    std::size_t directory_slot(ItemId id) const { return (std::size_t(id) >> PAGE_BITS) - first_page_; }
    ItemId id_at(std::size_t slot, std::size_t in_page) const {
        return static_cast<ItemId>(((slot + first_page_) << PAGE_BITS) | in_page);
    }
    // The page of slot `id` in a paged table, or null when it was never allocated.
    Page* page_holding(ItemId id) const {
        std::size_t page = directory_slot(id);
        return page < pages_.size() ? pages_[page].get() : nullptr;
    }

    // Widens the directory to hold the pages of ids `low` to `high`.
    void cover(ItemId low, ItemId high) {
        const std::size_t first = std::size_t(low) >> PAGE_BITS;
        const std::size_t last = std::size_t(high) >> PAGE_BITS;
        if (pages_.empty()) first_page_ = first;
        if (first < first_page_) {  // the directory grows at its front: rare, since ids grow
            const std::size_t added = first_page_ - first;
            pages_.resize(pages_.size() + added);
            std::move_backward(pages_.begin(), pages_.end() - std::ptrdiff_t(added), pages_.end());
            first_page_ = first;
        }
        if (last >= first_page_ + pages_.size()) pages_.resize(last - first_page_ + 1);
    }

    void store_in_page(ItemId id, StoredItem item) {
        cover(id, id);
        std::size_t page = directory_slot(id);
        if (!pages_[page]) pages_[page] = std::make_unique<Page>();
        Page& target = *pages_[page];
        target.items[id & (PAGE_SIZE - 1)] = std::move(item);
        target.objects[id & (PAGE_SIZE - 1)] = target.items[id & (PAGE_SIZE - 1)].object.get();
    }
    void move_to_pages() {
        paged_ = true;
        if (length_ > 0) cover(lowest(), highest());
        sparse_.for_each([&](auto& slot) { store_in_page(slot.id, std::move(slot.item)); });
        sparse_ = {};
    }

    bool paged_ = false;
    ItemId lowest_ = 0;  // kept while sparse; see lowest()
    // A sparse item keeps its object's address beside it, as a page does in
    // its address array, so that a result list does not read the item's holder.
    SparseSlots<StoredItem> sparse_;
    std::vector<std::unique_ptr<Page>> pages_;
    std::size_t first_page_ = 0;  // the page of directory entry 0
    std::size_t length_ = 0;
};

}  // namespace quillmarsh
