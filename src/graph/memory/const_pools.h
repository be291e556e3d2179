// Gives constant pools their data from constant extents, by pointing into the caller's buffers or by copying.
#pragma once

#include "graph/memory/runtime_allocator.h"
#include "graph/memory/weight_sources.h"

namespace fa {

struct ConstPoolRules {
  bool in_place = false;
  bool write_to_const = false;  // a probe: touches the first byte of each pool that is used in place
  bool combined_apertures = false;
  bool compressed_weights = false;
};

// Visits the buffers in the order of their names; the first that may serve a pool does. Logs why it answers false.
bool place_const_extents(const WeightSources& weights, const ConstPoolRules& rules, RuntimeAllocator& allocator);

}  // namespace fa
