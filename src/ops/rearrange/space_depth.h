// The depth to space and batch to space bodies that several families share: every layout, by phase copies through
// the values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "ops_framework/executable.h"
#include "platform/graph_status.h"
#include "tensors/tensor.h"

namespace kivra {

struct BlockSize {
  int32_t height, width;
};

// Elements (0, 0, 0, 0) and (0, 0, 0, 1) of a block tensor, as values truncated toward zero; nothing if it has fewer.
std::optional<BlockSize> read_block_size(const Tensor& block);

// A band of input rows, for ops that share their rows out among slices.
struct InputRows {
  ptrdiff_t first = 0;
  ptrdiff_t end = std::numeric_limits<ptrdiff_t>::max();
};

// Slice i of n takes input rows [i (H / n), (i + 1) (H / n)), the last one up to H: the short-depth forms into flat
// outputs share their rows out so, and every form of them does, so that no two slices write the same output row.
InputRows slice_rows(ptrdiff_t height, OsS slice);

// Depth to space in the depth-column-row order: output (b, bh y + i, bw x + j, c) takes input channel
// (i bw + j) D_out + c of (b, y, x). With `announce`, the warning that the reference code runs. A block below 1 or a
// depth that it does not divide fails with the reference's lines; an output that would read past the input answers
// ShapeMismatch. Only the output rows that `rows` feeds are written.
GraphStatus depth_to_space_dcr(Tensor& out, const Tensor& in, BlockSize block, bool announce, InputRows rows = {});

// Batch to space: output (b, bh y + i, bw x + j, c) takes input batch (i bw + j) B_out + b at (y, x, c). An input batch
// that bh bw does not divide fails with the reference's line.
GraphStatus batch_to_space_values(Tensor& out, const Tensor& in, uint64_t bh, uint64_t bw, bool announce);

}  // namespace kivra
