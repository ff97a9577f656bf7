// Structural checks of an index, for tests: every tree keeps its invariants,
// every filed id is registered, and nested items know their referrers.
// Throws InternalFailure naming the first broken rule.
#pragma once

#include "index.h"

namespace quillmarsh {

void verify_core(const CoreRef& core);

}  // namespace quillmarsh
