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

#include <array>
#include <cstddef>
#include <span>

#include "ops_framework/executable.h"
#include "ops_framework/foundation/region.h"
#include "platform/graph_status.h"
#include "tensors/tensor.h"

namespace kivra {

inline constexpr size_t kMaxLaneInputs = 4;

struct RunFunction {
  void (*call)(const void* context, size_t count, void* out, const void* const* inputs);
  const void* context;
};

// Where a run of tiles begins in an operand's memory, and the step from each tile to the next.
struct RunSteps {
  AddressMap::Place first;
  AddressMap::Place step;
};

// The walk over tensors in blocks, decided once. Where every operand is used in place and all the tiles follow one
// another in the blocks of each, any slice's share is a single run, and the plan finds it with a read of each block
// table instead of the walk's setup and its scans of the tables. A plan holds only for the very tensors that it was
// made for, at their sizes of the load; a tensor in blocks keeps its table once the graph is prepared.
class LanePlan {
 public:
  LanePlan() = default;  // holds for nothing
  LanePlan(const Tensor& out, std::span<const Tensor* const> inputs);

  bool holds(const Tensor& out, std::span<const Tensor* const> inputs) const;

  // Calls the function on this slice's share and answers true, if the plan holds; otherwise answers false.
  bool run(const Tensor& out, std::span<const Tensor* const> inputs, OsS slice, RunFunction function) const;

 private:
  std::array<const Tensor*, kMaxLaneInputs + 1> tensors_{};  // the output first
  std::array<RunSteps, kMaxLaneInputs + 1> steps_{};
  size_t input_count_ = 0;
  size_t tiles_ = 0;  // none where the plan holds for nothing
  size_t lanes_per_tile_ = 0;
};

// Walks this slice's share of the tiles. Answers ShapeMismatch, with nothing written, unless every input broadcasts to
// the output's sizes.
GraphStatus walk_lanes(const Region& out, std::span<const Region> inputs, OsS slice, RunFunction function);

}  // namespace kivra
