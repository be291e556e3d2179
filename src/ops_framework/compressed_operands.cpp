/*
 * Looks for the compressed tag on the pools that hold the operands' blocks.
 */
#include "ops_framework/compressed_operands.h"

#include <algorithm>

#include "tensors/pool_table.h"

namespace kivra {

bool has_compressed_operand(const Operands& operands, const GraphHandle& graph) {
  const auto is_compressed = [&pools = graph.pools()](const Tensor* tensor) {
    // One tagged block is enough; a tensor without blocks counts as not compressed.
    return std::ranges::any_of(tensor->blocks(),
                               [&](const void* block) { return pools.tag_of(block) & kCompressedTag; });
  };
  return std::ranges::any_of(operands.inputs, is_compressed) || std::ranges::any_of(operands.outputs, is_compressed);
}

}  // namespace kivra
