// Space to batch: each position (i, j) of a block becomes a group of output batches, (i bw + j) in_b + b holding the
// rows i + bh y and columns j + bw x of input batch b. The input arrives padded; the pads operand is not read.

#include "ops/rearrange/phase.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "space_to_batch";

// The blocked forms leave the divisibility of the input to the host: any output that the input covers is defined.
enum class Form { kReference, kBlocked };

template <Form form>
GraphStatus space_to_batch(Tensor& out, const Tensor& in, const Tensor& block, const Tensor& /*pads*/) {
  const Region from = four_axes(in), to = four_axes(out);
  const Index4 is(from.sizes()), os(to.sizes());
  const Reals block_sizes(block);
  if (Index4(block_sizes.sizes()).volume() < 2 || block_sizes.sizes()[kDepth] < 2) return GraphStatus::BadParameter;
  const int64_t bh = truncated_int32(block_sizes.read(Index4(0, 0, 0, 0)));
  const int64_t bw = truncated_int32(block_sizes.read(Index4(0, 0, 0, 1)));
  if (bh < 1 || bw < 1) return KIVRA_FAIL(GraphStatus::Failed, kSource, 59, "Block size must be greater than 1.\n");
  if constexpr (form == Form::kReference) {
    if (is.height % bh != 0) {
      return KIVRA_FAIL(GraphStatus::Failed, kSource, 62,
                        "Input height after padded %d must be divisible by block height %d.\n", int(is.height),
                        int(bh));
    }
    if (is.width % bw != 0) {
      return KIVRA_FAIL(GraphStatus::Failed, kSource, 65,
                        "Input width after padded %d must be divisible by block width %d.\n", int(is.width), int(bw));
    }
    KIVRA_WARNING(kSource, 68, "SpaceToBatch uses reference codes\n");
  }
  if (os.batch == 0) return GraphStatus::Ok;
  const int64_t phases = bh * bw;
  if (os.batch % phases != 0 || os.batch / phases != is.batch || os.depth != is.depth || os.height * bh > is.height ||
      os.width * bw > is.width) {
    return GraphStatus::ShapeMismatch;
  }
  const Index4 sizes(is.batch, os.height, os.width, os.depth);
  if (sizes.empty()) return GraphStatus::Ok;
  for (ptrdiff_t q = 0; q < phases; ++q) {
    copy_phase(out, to.slab(kBatch, q * is.batch, is.batch), in,
               from.window(Index4(0, q / bw, q % bw, 0), sizes, Index4(1, bh, bw, 1)));
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<space_to_batch<Form::kReference>>,
     {"SpaceToBatch@t*4", "SpaceToBatch@f{f,e,g}*2.t*2", "SpaceToBatch@{f,F}{B,H}*2.t*2", "SpaceToBatch.opt@t*2.fi.t",
      "SpaceToBatch.opt@{f,F}{B,H,e,g}*2.fi.t"},
     op_flags::kVector},
    {op<space_to_batch<Form::kBlocked>>, {"SpaceToBatch.opt@{c,C}{B,H,e,g}*2.fi.t"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
