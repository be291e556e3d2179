// Surrounds a quantized blocked tensor with zeros, so that a window without padding of its own can slide over its
// edges. The graph needs the module ops_pad.
#pragma once

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

struct Margins {
  uint32_t top = 0;
  uint32_t bottom = 0;
  uint32_t left = 0;
  uint32_t right = 0;

  static Margins all(uint32_t size) { return {size, size, size, size}; }
};

// Moves no data. The result's block table lists the blocks of the input, and around them one block of zeros over and
// over; the input's own padding is zeroed in place. So the result starts inside a block, at row and column 7 for
// margins of 1, and must only be read. The input must lie in working memory.
TensorId pad(GraphWriter& graph, TensorId input, const Margins& margins, const OpOptions& options = {});

// A copy in blocks of its own, which starts with a block.
TensorId padded_copy(GraphWriter& graph, TensorId input, const Margins& margins, const OpOptions& options = {});

}  // namespace vrek::testing
