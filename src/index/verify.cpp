/*
 * Walks an index from its slots to each attribute's tree and value table, throwing at the first
 * mismatch. The filled slots are compared with all_ids first, so that the same set can then vouch
 * for every filed id, and nested indexes go through the same checks by recursion.
 */
#include "verify.h"

#include <string>

namespace quillmarsh {
namespace {

void verify_attribute(const std::string& name, const QueryMap& q, const Bitmap& all_ids) {
    q.tree.verify();
    q.value_table.for_each([&](std::uint64_t, const HybridSet& ids) {
        ids.for_each([&](ItemId id) {
            if (!all_ids.contains(id)) fail("attribute '" + name + "' files id " + std::to_string(id) + " that is not registered");
        });
    });
    if (q.nested) verify_core(q.nested);
}

}  // namespace

void verify_core(const CoreRef& core) {
    Bitmap registered;
    {
        auto slots = core->slots->read();
        slots->for_each([&](ItemId id, const StoredItem& item) {
            registered.add(id);
            if (item.link) {
                check(!item.link->referrers.is_empty(), "a nested item has no referrer");
                check(item.link->referrers.contains(item.link->owner_id), "a nested item's owner is not among its referrers");
            }
        });
    }
    Bitmap all_ids = core->all_ids->read()->copy();
    // Equality catches both an id without a filled slot and a filled slot missing from all_ids.
    check(all_ids == registered, "all_ids differs from the filled slots");
    auto map = core->attribute_map->read();
    for (const auto& [name, q] : *map) verify_attribute(std::string(name.view()), *q, all_ids);
}

}  // namespace quillmarsh
