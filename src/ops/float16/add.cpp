// Float16 addition and subtraction, with broadcasting by shape and a clamp at zero; the per-channel add of a float32
// tensor into blocks; the affine maps with scalar coefficients between float16 and float32 flat tensors; and the
// conditional add.
//
// A sum or difference is formed in float from the exact widenings and rounded once, which is what the DSP's wide
// intermediate gives. The DSP's mask operand names the inputs that it repeats; here every extent of 1 repeats, so the
// mask is not read.
#include <algorithm>
#include <cstdint>

#include "kernels/arithmetic.h"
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

enum class Sign { kPlus, kMinus };
enum class Clamp { kNone, kAtZero };

// a + b or a - b; at zero, every result that is not above +0 becomes +0 and a NaN stays a NaN, which is stored as
// the one quiet NaN.
template <Sign kSign, Clamp kClamp>
auto combine() {
  return [](auto a, auto b) {
    const auto r = kSign == Sign::kPlus ? a + b : a - b;
    if constexpr (kClamp == Clamp::kAtZero) {
      return simd::IfThenZeroElse(r <= simd::splat_like(r, 0.0f), r);
    } else {
      return r;
    }
  };
}

template <Sign kSign, Clamp kClamp = Clamp::kNone>
GraphStatus add_or_subtract(TensorOf<Float16>& out, const TensorOf<Float16>& a, const TensorOf<Float16>& b,
                            const Tensor&) {
  if (!is_broadcast_of(out, a, b)) return GraphStatus::ShapeMismatch;
  return map_lanes(out, std::tie(a, b), combine<kSign, kClamp>());
}

struct Fallback {
  int line;
};

// The DSP pairs the blocks of three tensors by index where they have the same blocks, and otherwise warns and walks
// tiles. Both give the same values.
template <Sign kSign, Clamp kClamp, Fallback kFallback>
GraphStatus add_or_subtract_blocks(TensorOf<Float16>& out, const TensorOf<Float16>& a, const TensorOf<Float16>& b,
                                   const Tensor& mask) {
  if (!same_blocks(out, b) || !same_blocks(out, a)) {
    KIVRA_WARNING("fp16_add", kFallback.line, "fp16/bf16 no_broadcast falling back to tile impl!\n");
  }
  return add_or_subtract<kSign, kClamp>(out, a, b, mask);
}

GraphStatus add_flat(TensorOf<Float16>& out, const TensorOf<Float16>& a, const TensorOf<Float16>& b,
                     const Tensor& mask) {
  KIVRA_DEBUG("fp16_add", 782, "Add (flat) execute... dims=%ux%ux%ux%u\n", std::max(a.dim(kBatch), b.dim(kBatch)),
              std::max(a.dim(kHeight), b.dim(kHeight)), std::max(a.dim(kWidth), b.dim(kWidth)),
              std::max(a.dim(kDepth), b.dim(kDepth)));
  return add_or_subtract<Sign::kPlus>(out, a, b, mask);
}

// x + v[d] for a float32 tensor x and one float32 per channel, rounded to float16. Any depth and padding.
GraphStatus add_channels(TensorOf<Float16>& out, const TensorOf<float>& x, const FlatTensor<float>& v) {
  if (!same_dims(out, x)) return GraphStatus::ShapeMismatch;
  const uint32_t depth = x.dim(kDepth);
  if (v.element_count() < depth) return GraphStatus::ShapeMismatch;
  if (depth == 0) return GraphStatus::Ok;
  const View<const float> channels(v.elements().data(), IndexN{1, 1, 1, depth});
  return map_lanes(out, std::tie(x, channels), [](auto values, auto addends) { return values + addends; });
}

// ---- Affine maps with scalar coefficients, each the first value of its operand

// (x * s + c) in float, rounded to float16; then the bands of the output outside the window that the three shapes
// describe receive a float16 pattern.
struct FoldWindow {
  uint32_t top, end, left, end_column;

  // An output row r shows input row r - leading + offset of an input of `extent` rows, and likewise for columns.
  static FoldWindow of(const Tensor& out, const Tensor& leading, const Tensor& offset, const Tensor& input) {
    const auto first = [](uint32_t lead, uint32_t skip) { return lead > skip ? lead - skip : 0u; };
    const auto last = [](uint32_t size, uint32_t extent, uint32_t lead, uint32_t skip) {
      const int64_t end = int64_t{extent} + lead - skip;
      return static_cast<uint32_t>(std::clamp<int64_t>(end, 0, size));
    };
    FoldWindow window{first(leading.dim(kHeight), offset.dim(kHeight)),
                      last(out.dim(kHeight), input.dim(kHeight), leading.dim(kHeight), offset.dim(kHeight)),
                      first(leading.dim(kWidth), offset.dim(kWidth)),
                      last(out.dim(kWidth), input.dim(kWidth), leading.dim(kWidth), offset.dim(kWidth))};
    window.top = std::min(window.top, out.dim(kHeight));
    window.left = std::min(window.left, out.dim(kWidth));
    window.end = std::max(window.end, window.top);
    window.end_column = std::max(window.end_column, window.left);
    return window;
  }
};

void fill_outside(TensorOf<Float16>& out, const FoldWindow& window, uint16_t pattern) {
  const Region all(out);
  const uint32_t batches = out.dim(kBatch), height = out.dim(kHeight), width = out.dim(kWidth);
  const uint32_t depth = out.dim(kDepth), rows = window.end - window.top;
  const auto band = [&](Index4 corner, Index4 sizes) {
    if (sizes.volume() != 0) fill(all.window(corner, sizes), ElementBits(pattern));
  };
  band({0, 0, 0, 0}, {batches, window.top, width, depth});
  band({0, window.end, 0, 0}, {batches, height - window.end, width, depth});
  band({0, window.top, 0, 0}, {batches, rows, window.left, depth});
  band({0, window.top, window.end_column, 0}, {batches, rows, width - window.end_column, depth});
}

template <typename PadOperand>
uint16_t pad_pattern(const PadOperand& pad) {
  if constexpr (std::is_same_v<PadOperand, TensorOf<int32_t>>) {
    return static_cast<uint16_t>(scalar<int32_t>(pad));
  } else {
    return static_cast<uint16_t>(truncate_to<int32_t>(scalar<float>(pad)));
  }
}

// The pad operand holds the float16 pattern as an integer: exactly in an int32 tensor, as a value in any other.
template <typename PadOperand>
GraphStatus fold_offset_scale(TensorOf<Float16>& out, const TensorOf<float>& x, const Tensor& scale,
                              const Tensor& offset, const Tensor& leading, const Tensor& skipped, const Tensor& input,
                              const PadOperand& pad) {
  if (!same_dims(out, x) || input.dim(kDepth) != out.dim(kDepth)) return GraphStatus::ShapeMismatch;
  const float s = scalar<float>(scale), c = scalar<float>(offset);
  const uint16_t pattern = pad_pattern(pad);
  const GraphStatus status =
      map_lanes(out, x, [=](auto v) { return v * simd::splat_like(v, s) + simd::splat_like(v, c); });
  if (status != GraphStatus::Ok) return status;
  fill_outside(out, FoldWindow::of(out, leading, skipped, input), pattern);
  return GraphStatus::Ok;
}

// (x + c) * s, in float.
GraphStatus output_scalar_fma(TensorOf<float>& out, const TensorOf<Float16>& x, const Tensor& scale,
                              const Tensor& addend) {
  if (!same_dims(out, x)) return GraphStatus::ShapeMismatch;
  const float s = scalar<float>(scale), c = scalar<float>(addend);
  return map_lanes(out, x, [=](auto v) { return (v + simd::splat_like(v, c)) * simd::splat_like(v, s); });
}

// x * s + c, in float; the product is exact.
GraphStatus output_scalar_fam(TensorOf<float>& out, const TensorOf<Float16>& x, const Tensor& scale,
                              const Tensor& addend) {
  if (!same_dims(out, x)) return GraphStatus::ShapeMismatch;
  const float s = scalar<float>(scale), c = scalar<float>(addend);
  return map_lanes(out, x, [=](auto v) { return v * simd::splat_like(v, s) + simd::splat_like(v, c); });
}

// (x * s + c) * m, in float.
GraphStatus output_scalar_fmam(TensorOf<float>& out, const TensorOf<Float16>& x, const Tensor& scale,
                               const Tensor& addend, const Tensor& multiplier) {
  if (!same_dims(out, x)) return GraphStatus::ShapeMismatch;
  const float s = scalar<float>(scale), c = scalar<float>(addend), m = scalar<float>(multiplier);
  return map_lanes(
      out, x, [=](auto v) { return (v * simd::splat_like(v, s) + simd::splat_like(v, c)) * simd::splat_like(v, m); });
}

// ---- The conditional add

// True when the predicate's first element stands for exactly 1.
bool predicate_holds(const Tensor& predicate) { return scalar<float>(predicate) == 1.0f; }

struct ConditionalLines {
  const char* what;
  int x_line, y_line, in_place_line;
};

constexpr ConditionalLines kFlatLines{"ConditionalAdd", 885, 886, 902};
constexpr ConditionalLines kBlockLines{"ConditionalAdd.crt", 844, 845, 863};

// x + y where the predicate holds, else x; nothing to do when the output lies on x.
template <bool kBlocks>
GraphStatus conditional_add(TensorOf<Float16>& out, const TensorOf<Float16>& x, const TensorOf<Float16>& y,
                            const Tensor& predicate) {
  constexpr ConditionalLines kLines = kBlocks ? kBlockLines : kFlatLines;
  KIVRA_DEBUG("fp16_add", kLines.x_line, "%s, x dims: %u,%u,%u,%u\n", kLines.what, x.dim(kBatch), x.dim(kHeight),
              x.dim(kWidth), x.dim(kDepth));
  KIVRA_DEBUG("fp16_add", kLines.y_line, "%s, y dims: %u,%u,%u,%u\n", kLines.what, y.dim(kBatch), y.dim(kHeight),
              y.dim(kWidth), y.dim(kDepth));
  if (!same_dims(out, x) || !broadcasts_to(y, out)) return GraphStatus::ShapeMismatch;
  if (predicate_holds(predicate)) return map_lanes(out, std::tie(x, y), combine<Sign::kPlus, Clamp::kNone>());
  const std::span<void*const> out_blocks = out.blocks(), x_blocks = x.blocks();
  if (!out_blocks.empty() && !x_blocks.empty() && out_blocks.front() == x_blocks.front()) {
    KIVRA_DEBUG("fp16_add", kLines.in_place_line, "%s op is src destructive. There's no need to copy the data.\n",
                kLines.what);
    return GraphStatus::Ok;
  }
  return map_lanes<uint16_t>(out, x, [](auto words) { return words; });
}

using op_flags::kExtra;
using op_flags::kVector;

constexpr auto add = add_or_subtract<Sign::kPlus>;
constexpr auto subtract = add_or_subtract<Sign::kMinus>;
constexpr auto add_blocks = add_or_subtract_blocks<Sign::kPlus, Clamp::kNone, Fallback{112}>;
constexpr auto add_relu_blocks = add_or_subtract_blocks<Sign::kPlus, Clamp::kAtZero, Fallback{120}>;
constexpr auto subtract_blocks = add_or_subtract_blocks<Sign::kMinus, Clamp::kNone, Fallback{136}>;
constexpr auto subtract_relu_blocks = add_or_subtract_blocks<Sign::kMinus, Clamp::kAtZero, Fallback{144}>;

constexpr OpVariant kVariants[] = {
    FLOAT16_TILE_ROWS(add, "Add.fp16"),
    FLOAT16_TILE_ROWS(subtract, "Sub.fp16"),
    {op<add_blocks>, {"Add.fp16{,.tcm}_no_bc@Ce*3.fi", "Add.fp16_no_bc@ce*3.fi"}, kVector},
    {op<subtract_blocks>, {"Sub.fp16{,.tcm}_no_bc@Ce*3.fi", "Sub.fp16_no_bc@ce*3.fi"}, kVector},
    {op<add_relu_blocks>, {"Add.fp16.relu_no_bc{,^010}@{c,C}e*3.fi"}, kVector},
    {op<subtract_relu_blocks>, {"Sub.fp16.relu_no_bc{,^010}@{c,C}e*3.fi"}, kVector},
    {op<add_flat>, {"Add.fp16_flat@{f,F}e*3.fi"}, kVector},
    {op<add_channels>,
     {"fp16_dual_input_1x1x1xd_add@ce.ff*2", "fp16_dual_input_1x1x1xd_add.tcm@{c,C}e.{f,F}f*2"},
     kVector},
    {op<fold_offset_scale<Tensor>>,
     {"ConvLayer.fp16.fold_offset_scale@fe.ff*3.s4*3.t", "ConvLayer.fp16.fold_offset_scale.tcm@{f,F}e.Ff.ff*2.s4*3.t"},
     kVector},
    {op<fold_offset_scale<TensorOf<int32_t>>>,
     {"ConvLayer.fp16.fold_offset_scale@fe.ff*3.s4*3.fi",
      "ConvLayer.fp16.fold_offset_scale.tcm@{f,F}e.Ff.ff*2.s4*3.fi"},
     kVector},
    {op<output_scalar_fma>,
     {"fp16_flat_output_scalar_fma@ff.fe*3", "fp16_flat_output_scalar_fma.tcm@{f,F}f.Fe.fe*2"},
     kVector},
    {op<output_scalar_fam>,
     {"fp16_flat_output_scalar_fam@ff.fe*2.ff", "fp16_flat_output_scalar_fam.tcm@[f,F]f.[f,F]e.[f,F]e.[f,F]f"},
     kVector},
    {op<output_scalar_fmam>,
     {"fp16_flat_output_scalar_fmam@ff.fe*2.ff*2", "fp16_flat_output_scalar_fmam.tcm@[f,F]f.[f,F]e.[f,F]e.{f,F}f*2"},
     kVector},
    {op<conditional_add<false>>, {"ConditionalAdd@{F,f}e*3.qB"}, kExtra | kVector},
    {op<conditional_add<true>>, {"ConditionalAdd.crt@{C,c}e*3.qB"}, kExtra | kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
