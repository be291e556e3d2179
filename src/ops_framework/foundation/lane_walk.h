// The walk behind every elementwise op; lanes.h is its typed face.
//
// It cuts the output into tiles and presents each as runs: one plain array for each operand, in which equal indexes
// are corresponding elements. An operand that already lies that way is used in place. Any other (another layout or
// padding, a broadcast) passes through a buffer, which is refilled only when the tile needs other elements.
//
// If the output is blocked, a tile is one of its blocks, in the block's own order. Otherwise it is a block of the first
// blocked input that has the output's sizes, and failing that a row-major piece. So an odd index in a run is an odd
// column of a 16-bit block, and an odd row-major index where flat operands have equal sizes. A run through a block also
// covers padding, with arbitrary values.
#pragma once

#include <cstddef>
#include <span>

#include "ops_framework/executable.h"
#include "ops_framework/foundation/region.h"
#include "platform/graph_status.h"

namespace kivra {

inline constexpr size_t kMaxLaneInputs = 4;

struct RunFunction {
  void (*call)(const void* context, size_t count, void* out, const void* const* inputs);
  const void* context;
};

// Walks this slice's share of the tiles. Answers ShapeMismatch, with nothing written, unless every input broadcasts to
// the output's sizes.
GraphStatus walk_lanes(const Region& out, std::span<const Region> inputs, OsS slice, RunFunction function);

}  // namespace kivra
