// Decimation: every rows-th row and every columns-th column of a tensor, from the first of each.
#include "kernels/decimation/decimate.h"

#include "kernels/pooling/pool_scale.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using Sizes = TensorShape<4>;

constexpr Coord ceil_div(Coord value, Coord step) { return value == 0 ? 0 : (value - 1) / step + 1; }

// The steps that the stride shape names, and the sizes of what they keep; BadParameter for a step of 0.
GraphStatus read_steps(const Tensor& in, const Sizes& strides, DecimationSteps& steps, Index4& kept) {
  const auto dim = [&](size_t axis) { return static_cast<ptrdiff_t>(in.dim(axis)); };
  KIVRA_DEBUG("decimate", 29, "decimate execute... in dims=%zdx%zdx%zdx%zd\n", dim(kBatch), dim(kHeight), dim(kWidth),
              dim(kDepth));
  const Coord rows = strides.dim(kHeight), columns = strides.dim(kWidth);
  if (rows == 0 || columns == 0) return GraphStatus::BadParameter;
  steps = {static_cast<uint32_t>(rows), static_cast<uint32_t>(columns)};
  kept = {in.dim(kBatch), ceil_div(in.dim(kHeight), rows), ceil_div(in.dim(kWidth), columns), in.dim(kDepth)};
  return GraphStatus::Ok;
}

// The same, for an output that must have the kept sizes already.
GraphStatus check(const Tensor& out, const Tensor& in, const Sizes& strides, DecimationSteps& steps) {
  Index4 kept;
  if (const GraphStatus status = read_steps(in, strides, steps, kept); status != GraphStatus::Ok) return status;
  return has_dims(out, kept) ? GraphStatus::Ok : GraphStatus::ShapeMismatch;
}

// Every kept element, through the value interfaces: requantized where the encodings differ, else copied.
void copy_kept(Tensor& out, const Tensor& in, DecimationSteps steps) {
  KIVRA_WARNING("decimate", 126, "Decimate %s using reference code\n", in.type().name);
  const Index4 sizes = sizes_of(out);
  copy_values(out, Reals(in, Region(in).window({}, sizes, {1, steps.rows, steps.columns, 1})));
}

// Any tensors: the output takes the kept sizes, within the storage that the graph gave it.
GraphStatus decimate_impl(Tensor& out, const Tensor& in, const Sizes& strides) {
  DecimationSteps steps;
  Index4 kept;
  if (const GraphStatus status = read_steps(in, strides, steps, kept); status != GraphStatus::Ok) return status;
  if (!take_sizes(out, kept)) return GraphStatus::ShapeMismatch;
  copy_kept(out, in, steps);
  return GraphStatus::Ok;
}

bool same_quantization(const Tensor& a, const Tensor& b) {
  return a.interface_offset() == b.interface_offset() && a.interface_scale() == b.interface_scale();
}

// Both tensors have images whose channels start a block, and the output's first pixel is that of its first block.
bool suits_kernels(const Tensor& out, const Tensor& in) {
  return has_images(out, in) && starts_at_block(out) && out.element_count() != 0;
}

ZeroPair zeros_of(const Tensor& out, const Tensor& in) {
  return {static_cast<uint16_t>(in.interface_offset()), static_cast<uint16_t>(out.interface_offset())};
}

// One batch; `edge` tells where the input's first pixel lies in its block.
void decimate_batch(const crouton_desc& out, const crouton_desc& in, uint32_t edge, ZeroPair zeros, PackedScale scale,
                    DecimationSteps steps) {
  if (edge == 0 && steps.columns == 2) {
    if (steps.rows == 1) return decimate1x2_b_00(out, in, zeros, scale);
    if (steps.rows == 2) return decimate2x2_b_00(out, in, zeros, scale);
    return decimate_hx2_b_00(out, in, zeros, scale, steps.rows);
  }
  if (edge == 0 && steps.columns == 1 && steps.rows == 2) return decimate2x1_b_00(out, in, zeros, scale);
  decimate_general_b(out, in, zeros, scale, steps.rows, steps.columns, edge);
}

GraphStatus decimate_8bit(CroutonTensor<uint8_t>& out, const CroutonTensor<uint8_t>& in, const Sizes& strides) {
  DecimationSteps steps;
  if (const GraphStatus status = check(out, in, strides, steps); status != GraphStatus::Ok) return status;
  const float ratio = in.interface_scale() * out.interface_scale_recip();
  if (!pool_shifts_hold(ratio) || !suits_kernels(out, in)) {
    copy_kept(out, in, steps);
    return GraphStatus::Ok;
  }
  const PackedScale scale = same_quantization(out, in) ? PackedScale{} : pool_scale_word(ratio);
  const BlockGrid outputs(out), inputs(in);
  const auto edge = static_cast<uint32_t>(inputs.offset().height % 8 * 8 + inputs.offset().width % 8);
  for (Coord b = 0; b < out.dim(kBatch); ++b) {
    decimate_batch(outputs.batch(b), inputs.batch(b), edge, zeros_of(out, in), scale, steps);
  }
  return GraphStatus::Ok;
}

using WordKernel = void(const crouton_desc&, const crouton_desc&);

WordKernel* word_kernel(DecimationSteps steps) {
  if (steps.rows == 1 && steps.columns == 2) return decimate_h_stride1x2_00;
  if (steps.rows == 2 && steps.columns == 2) return decimate_h_stride2x2_00;
  if (steps.rows == 2 && steps.columns == 1) return decimate_h_stride2x1_00;
  if (steps.rows == 3 && steps.columns == 3) return decimate_h_stride3x3_00;
  return nullptr;
}

// 16-bit codes, float16 and bfloat16: the kernels only copy.
template <typename Element>
GraphStatus decimate_words(CroutonTensor<Element>& out, const CroutonTensor<Element>& in, const Sizes& strides) {
  DecimationSteps steps;
  if (const GraphStatus status = check(out, in, strides, steps); status != GraphStatus::Ok) return status;
  WordKernel* const kernel = word_kernel(steps);
  const bool copies = !std::is_same_v<Element, uint16_t> || same_quantization(out, in);
  if (kernel == nullptr || !copies || !suits_kernels(out, in) || !starts_at_block(in)) {
    copy_kept(out, in, steps);
    return GraphStatus::Ok;
  }
  for (Coord b = 0; b < out.dim(kBatch); ++b) {
    kernel(BlockGrid(out).batch(b), BlockGrid(in).batch(b));
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<decimate_impl>, {"Decimate@t*2.s4", "Decimate.tcm@t*2.s4"}},
    {op<decimate_8bit>, {"Decimate@cB*2.s4", "Decimate.tcm@CB*2.s4"}, op_flags::kVector},
    {op<decimate_words<uint16_t>>, {"Decimate@cH*2.s4", "Decimate.tcm@CH*2.s4"}, op_flags::kVector},
    {op<decimate_words<Float16>>, {"Decimate@ce*2.s4", "Decimate.tcm@Ce*2.s4"}, op_flags::kVector},
    {op<decimate_words<BFloat16>>, {"Decimate@cg*2.s4", "Decimate.tcm@Cg*2.s4"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
