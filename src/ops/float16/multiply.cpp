// Float16 products: of two tensors broadcast by shape, of a tensor and a vector of channels or a plane of positions,
// and by a scalar between float16 and float32; and the op that zeroes its output.
//
// The product of two float16 values is exact in float and is rounded once, where the result is float16.
#include <cstdint>

#include "ops/float16/same_shape.h"
#include "ops/float16/tile_rows.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// A NaN product is stored as the one quiet NaN, whichever operand the instruction passed on.
constexpr auto kProduct = [](auto a, auto b) { return a * b; };

// The mask operand of the DSP's walk names the inputs that it repeats; every extent of 1 repeats here.
GraphStatus multiply(TensorOf<Float16>& out, const TensorOf<Float16>& a, const TensorOf<Float16>& b, const Tensor&) {
  if (!is_broadcast_of(out, a, b)) return GraphStatus::ShapeMismatch;
  return map_lanes(out, std::tie(a, b), kProduct);
}

// The DSP pairs blocks by index where the three tensors have the same blocks, and otherwise warns and walks tiles;
// both give the same values.
template <int kLine>
GraphStatus multiply_blocks(TensorOf<Float16>& out, const TensorOf<Float16>& a, const TensorOf<Float16>& b,
                            const Tensor& mask) {
  if (!same_blocks(out, b) || !same_blocks(out, a)) {
    KIVRA_WARNING("fp16_mul", kLine, "fp16/bf16 no_broadcast falling back to tile impl!\n");
  }
  return multiply(out, a, b, mask);
}

// a times b where b is one value per channel (its first batch, height and width 1, the output's depth), or else one
// value per position (depth 1): out(n, h, w, d) = a(n, h, w, d) * b(n, h, w, 0).
GraphStatus multiply_special(TensorOf<Float16>& out, const TensorOf<Float16>& a, const TensorOf<Float16>& b,
                             const Tensor&) {
  if (!same_dims(out, a)) return GraphStatus::ShapeMismatch;
  const uint32_t depth = out.dim(kDepth);
  if (b.dim(kHeight) == 1 && b.dim(kWidth) == 1 && b.dim(kDepth) == depth) {
    const View<const Float16> channels(Region(b).window({0, 0, 0, 0}, {1, 1, 1, depth}));
    return map_lanes(out, std::tie(a, channels), kProduct);
  }
  if (b.dim(kDepth) != 1 || !broadcasts_to(b, out)) return GraphStatus::ShapeMismatch;
  return map_lanes(out, std::tie(a, b), kProduct);
}

GraphStatus multiply_flat(TensorOf<Float16>& out, const TensorOf<Float16>& a, const TensorOf<Float16>& b,
                          const Tensor&) {
  if (!same_dims(out, a, b)) return GraphStatus::ShapeMismatch;
  return map_lanes(out, std::tie(a, b), kProduct);
}

// Every element of the output becomes the encoding of 0.
void zero_multiply(Tensor& out) { fill(Region(out), ElementBits::of(out, 0.0f)); }

// The first D floats of v times a float scalar, rounded to float16, into a 1 x 1 x 1 x D tensor.
GraphStatus scale_channels(TensorOf<Float16>& out, const FlatTensor<float>& v, const Tensor& scale) {
  const uint32_t depth = v.dim(kDepth);
  if (!has_dims(out, {1, 1, 1, depth}) || v.element_count() < depth) return GraphStatus::ShapeMismatch;
  const float s = scalar<float>(scale);
  const View<const float> channels(v.elements().data(), IndexN{1, 1, 1, depth});
  return map_lanes(out, channels, [=](auto x) { return x * simd::splat_like(x, s); });
}

// x times a float16 scalar, exactly, as floats.
GraphStatus scale_to_float(TensorOf<float>& out, const TensorOf<Float16>& x, const Tensor& scale) {
  if (!same_dims(out, x)) return GraphStatus::ShapeMismatch;
  const float s = Float16(scalar<float>(scale));
  return map_lanes(out, x, [=](auto v) { return v * simd::splat_like(v, s); });
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    FLOAT16_TILE_ROWS(multiply, "Mul.fp16"),
    {op<multiply_blocks<118>>, {"Mul.fp16_no_bc@{c,C}e*3.fi"}, kVector},
    {op<multiply_blocks<127>>, {"Mul.fp16_no_bc@Ce*2.ce.fi", "Mul.fp16_no_bc@Ce.ce.Ce.fi"}, kVector},
    {op<multiply_special>, {"Mul.fp16_special@{c,C}e*3.fi"}, kVector},
    {op<multiply_flat>, {"Mul.fp16_flat@{F,f}e*3.fi"}, kVector},
    {op<zero_multiply>, {"ZeroMul@t"}, kVector},
    {op<scale_channels>, {"fp16_flat_1x1x1xd_input_scalar_fm.tcm@{c,C}e.{f,F}f.{f,F}f"}, kVector},
    {op<scale_to_float>,
     {"fp16_flat_output_scalar_fm@ff.fe*2", "fp16_flat_output_scalar_fm.tcm@{f,F}f.{f,F}e.{f,F}e"},
     kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
