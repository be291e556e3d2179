// The batched format holds 16-bit activations as twice as many batches of bytes: batch 2b has the low bytes of batch b,
// and batch 2b + 1 its high bytes. In both directions the output says how much is converted.
#include "kernels/crouton_convert.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

using Words = CroutonTensor<uint16_t>;
using BytePlanes = LayoutTensor<Ldefs::Crouton4x1_8>;

GraphStatus refuse_batches(int line, const char* direction, size_t expected, const Tensor& out, const Tensor& in) {
  return KIVRA_FAIL(GraphStatus::Unsupported, "batched_format_memory_convert", line,
                    "ConvLayer.opt.convert_%s_batched expects %zu output batches for %u input batches, "
                    "got %u batches\n",
                    direction, expected, in.dim(kBatch), out.dim(kBatch));
}

// Whether the blocks of `in` reach as far as the images of `out`.
bool covers(const Tensor& in, const Tensor& out) {
  return Region::with_padding(in).contains(padding_of(in), sizes_of(out).with(kBatch, in.dim(kBatch)));
}

// The images of a tensor, in its own batches but with the sizes of the output, which may reach into its padding.
Region images_sized_as(const Tensor& out, const Tensor& tensor) {
  return Region::with_padding(tensor).window(padding_of(tensor), sizes_of(out).with(kBatch, tensor.dim(kBatch)));
}

// One batch of `tensor`, with the sizes of the output.
crouton_desc batch_sized_as(const Tensor& out, const Tensor& tensor, Coord batch) {
  crouton_desc desc = BlockGrid(tensor).batch(batch);
  desc.height = out.dim(kHeight);
  desc.width = out.dim(kWidth);
  desc.depth = out.dim(kDepth);
  return desc;
}

GraphStatus convert_to_batched(BytePlanes& out, const Words& in) {
  const size_t batches = in.dim(kBatch);
  if (out.dim(kBatch) != 2 * batches) return refuse_batches(46, "to", 2 * batches, out, in);
  if (!covers(in, out)) return GraphStatus::ShapeMismatch;
  if (out.element_count() == 0) return GraphStatus::Ok;

  if (starts_at_block(out) && starts_at_block(in)) {
    for (size_t b = 0; b < batches; ++b) {
      convert_u16_to_batched(BlockGrid(out).batch(2 * b), batch_sized_as(out, in, b), out.tile_strides()[kBatch]);
    }
  } else {
    copy(out, images_sized_as(out, in).bytes_along(kBatch));
  }
  return GraphStatus::Ok;
}

GraphStatus convert_from_batched(Words& out, const BytePlanes& in) {
  const size_t batches = out.dim(kBatch);
  if (in.dim(kBatch) != 2 * batches) return refuse_batches(98, "from", in.dim(kBatch) / 2, out, in);
  if (!covers(in, out)) return GraphStatus::ShapeMismatch;
  if (out.element_count() == 0) return GraphStatus::Ok;

  if (starts_at_block(out) && starts_at_block(in)) {
    for (size_t b = 0; b < batches; ++b) {
      convert_u16_from_batched(BlockGrid(out).batch(b), batch_sized_as(out, in, 2 * b), in.tile_strides()[kBatch]);
    }
  } else {
    copy(Region(out).bytes_along(kBatch), images_sized_as(out, in));
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<convert_to_batched>, {"ConvLayer.opt.convert_to_batched@{c,C}HB.$1H"}, op_flags::kVector},
    {op<convert_from_batched>, {"ConvLayer.opt.convert_from_batched@{c,C}H.$1HB"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
