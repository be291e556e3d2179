// Batch to space: the bh bw batches of each output batch become the phases of its rows and columns. Batch
// k B_out + b fills the rows (k / bw) + bh i and columns (k % bw) + bw j of output batch b; a shorter output crops
// them.

#include <limits>

#include "ops/rearrange/phase.h"
#include "ops/rearrange/space_depth.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "batch_to_space";

// A block size truncated toward zero: a negative value reads as 0, a NaN as the largest.
uint64_t block_size(float value) {
  if (std::isnan(value) || value >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return value <= 0 ? 0 : static_cast<uint64_t>(value);
}

}  // namespace

GraphStatus batch_to_space_values(Tensor& out, const Tensor& in, uint64_t bh, uint64_t bw, bool announce) {
  const Region from = four_axes(in), to = four_axes(out);
  const Index4 is(from.sizes()), os(to.sizes());
  const uint64_t blocks = bh * bw;
  if (blocks == 0 || uint64_t(is.batch) % blocks != 0) {
    KIVRA_LOG_RAW(VELKOR_LOG_ERROR,
                  "%s:32::ERROR:The batch size of the input tensor %zu must be divisible by block_size %zu * "
                  "block_size %zu\n",
                  kSource, size_t(is.batch), size_t(bh), size_t(bw));
    return GraphStatus::Failed;
  }
  if (announce) KIVRA_WARNING(kSource, 35, "BatchToSpace use reference codes\n");
  const ptrdiff_t batches = ptrdiff_t(uint64_t(is.batch) / blocks);
  if (os.batch != batches || os.depth != is.depth || uint64_t(os.height) > is.height * bh ||
      uint64_t(os.width) > is.width * bw) {
    return GraphStatus::ShapeMismatch;
  }
  if (batches == 0 || os.depth == 0) return GraphStatus::Ok;
  for (uint64_t k = 0; k < blocks; ++k) {
    const ptrdiff_t row = ptrdiff_t(k / bw), column = ptrdiff_t(k % bw);
    const Index4 sizes(batches, phase_count(os.height, row, bh), phase_count(os.width, column, bw), os.depth);
    if (sizes.empty()) continue;
    copy_phase(out, to.window(Index4(0, row, column, 0), sizes, Index4(1, bh, bw, 1)), in,
               from.window(Index4(ptrdiff_t(k) * batches, 0, 0, 0), sizes));
  }
  return GraphStatus::Ok;
}

namespace {

GraphStatus batch_to_space(Tensor& out, const Tensor& in, const Tensor& block) {
  const Reals block_sizes(block);
  if (Index4(block_sizes.sizes()).volume() < 2 || block_sizes.sizes()[kDepth] < 2) return GraphStatus::BadParameter;
  return batch_to_space_values(out, in, block_size(block_sizes.read(Index4(0, 0, 0, 0))),
                               block_size(block_sizes.read(Index4(0, 0, 0, 1))), true);
}

constexpr OpVariant kVariants[] = {
    {op<batch_to_space>,
     {"BatchToSpace@t*3", "BatchToSpace_ref@t*3", "BatchToSpace@{f,F}{f,B,H,e,g}*2.t", "BatchToSpace@{c,C}f*2.t"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
