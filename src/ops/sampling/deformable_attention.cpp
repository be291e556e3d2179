// Deformable attention, fused: each query sums bilinear samples of a value image at L learned locations, each
// weighed by its attention weight, and the sum is requantized to 8 bits.
//
// Every sample's four corner weights are its bilinear weights times the attention weight, rounded to 16 bits, so that
// the sum of a query is a plain integer dot product. A corner outside the image adds the value's zero point times its
// weight, so that outside reads as a real zero; the constant subtracted at the end removes the zero point of a full
// unit of weight. A query none of whose samples touches the image gives the output's zero point.
//
// The multiplier holds 16 bits: a ratio of the value's step times the weights' to the output's step that needs more
// (at 8-bit weights of step 1/255, value steps of 255 output steps and more) is refused, where its low bits alone would
// scale the sum. The weights keep 15 bits of the bilinear factors, so a sum is good to about 2^-14 of its codes,
// the value's zero point among them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The requantization of a query's sum: a 16-bit multiplier and the zero-point correction.
struct SumScale {
  uint32_t multiplier;
  int64_t correction;  // Signed: an output zero point above the value's share makes it negative.

  // `unit` is 1 for 8-bit attention weights and 256 for 16-bit ones, whose sums carry 8 more bits.
  // Nothing where the multiplier leaves 16 bits.
  static std::optional<SumScale> of(const Tensor& value, const Tensor& weights, const Tensor& out, double unit) {
    const float ratio = value.interface_scale() * weights.interface_scale() / out.interface_scale();
    const double m = std::floor((unit == 1 ? 65536.0 : 16777216.0) * double(ratio) + 0.5);
    if (!(m < 65536)) return std::nullopt;
    const double k = std::trunc(255.0 * unit * double(ratio) * value.interface_offset() - out.interface_offset());
    return SumScale{static_cast<uint32_t>(std::max(m, 0.0)),
                    std::isfinite(k) ? static_cast<int64_t>(std::clamp(k, -1e12, 1e12)) : 0};
  }

  uint8_t apply(uint32_t sum) const {
    const int64_t scaled = (int64_t{static_cast<int32_t>(sum)} * multiplier) >> 16;
    const int64_t rounded = std::clamp<int64_t>((scaled + 128) >> 8, 0, 65535);
    return static_cast<uint8_t>(std::clamp<int64_t>(rounded - correction, 0, 255));
  }
};

// One sampling location of a query: where its corners lie and what each weighs.
struct Sample {
  const uint8_t* corner[4];  // (x0, y0), (x1, y0), (x0, y1), (x1, y1); null outside the image.
  uint32_t weight[4];
  bool touches;
};

template <typename Weight>
Sample sample_at(uint8_t gx, uint8_t gy, Weight attention, std::span<const int32_t> table, const uint8_t* image,
                 int64_t width, int64_t height, size_t depth) {
  constexpr int kShift = sizeof(Weight) == 1 ? 7 : 15;
  const int64_t x = int64_t{table[0]} * (int64_t{gx} - 128) + table[1];
  const int64_t y = int64_t{table[2]} * (int64_t{gy} - 128) + table[3];
  const auto split = [](int64_t position) {
    const auto bits = static_cast<uint32_t>(position);
    return std::pair<int64_t, uint32_t>(static_cast<int16_t>(bits >> 16), bits & 0xFFFF);
  };
  const auto [x0, fx] = split(x);
  const auto [y0, fy] = split(y);
  const uint32_t x_factor[2] = {(65535 - fx) >> 1, fx >> 1}, y_factor[2] = {65535 - fy, fy};
  Sample s{};
  for (int k = 0; k < 4; ++k) {
    const int64_t cx = x0 + (k & 1), cy = y0 + (k >> 1);
    const uint64_t product = (uint64_t{x_factor[k & 1] * y_factor[k >> 1]} * attention) >> 16;
    s.weight[k] = static_cast<uint32_t>(std::min<uint64_t>((product + (uint64_t{1} << (kShift - 1))) >> kShift, 65535));
    const bool inside = cx >= 0 && cx < width && cy >= 0 && cy < height;
    s.corner[k] = inside ? image + (size_t(cy) * size_t(width) + size_t(cx)) * depth : nullptr;
    s.touches = s.touches || inside;
  }
  return s;
}

// Output [B, ·, ·, D] with Q positions a batch; value [B, H, W, D]; locations [B, L, Q, 2] and weights [B, L, Q] of
// 8-bit coordinate codes; the coordinate table maps a code to 16.16 pixels without a shift. The scratch output is not
// needed.
template <typename Weight>
GraphStatus deformable_attention(FlatTensor<uint8_t>& out, Tensor&, const FlatTensor<uint8_t>& value,
                                 const FlatTensor<uint8_t>& locations, const FlatTensor<Weight>& weights,
                                 const Tensor& table) {
  const size_t batches = value.dim(kBatch), depth = value.dim(kDepth);
  const size_t levels = weights.dim(kHeight), queries = weights.dim(kWidth);
  const int64_t height = value.dim(kHeight), width = value.dim(kWidth);
  if (out.dim(kBatch) != batches || out.dim(kHeight) * out.dim(kWidth) != queries || out.dim(kDepth) != depth ||
      weights.dim(kBatch) < batches || weights.dim(kDepth) != 1 || locations.dim(kBatch) < batches ||
      locations.dim(kHeight) != levels || locations.dim(kWidth) != queries || locations.dim(kDepth) != 2) {
    return GraphStatus::ShapeMismatch;
  }
  const std::span<const int32_t> words = parameter_span<int32_t>(table, 4);
  const std::optional<SumScale> found = SumScale::of(value, weights, out, sizeof(Weight) == 1 ? 1 : 256);
  if (!found) {
    return KIVRA_FAIL(GraphStatus::Unsupported, "grid_sample", 1612,
                      "fused_deform_attn: the sum's multiplier (steps %g x %g / %g) leaves its 16 bits\n",
                      double{value.interface_scale()}, double{weights.interface_scale()},
                      double{out.interface_scale()});
  }
  const SumScale scale = *found;
  const uint32_t zero = static_cast<uint8_t>(value.interface_offset());
  const auto out_zero = static_cast<uint8_t>(std::clamp(out.interface_offset(), 0, 255));
  const size_t image = size_t(height) * size_t(width) * depth, per_batch = levels * queries;
  for (size_t b = 0; b < batches; ++b) {
    for (size_t q = 0; q < queries; ++q) {
      uint8_t* result = out.data() + (b * queries + q) * depth;
      bool touches = false;
      constexpr size_t kChunk = 32;  // Channels summed together, so that a sample's corners are found once a chunk.
      for (size_t first = 0; first < depth; first += kChunk) {
        const size_t count = std::min(kChunk, depth - first);
        uint32_t sums[kChunk] = {};
        for (size_t level = 0; level < levels; ++level) {
          const size_t entry = b * per_batch + level * queries + q;
          const uint8_t* location = locations.data() + 2 * entry;
          const Sample s = sample_at(location[0], location[1], weights.data()[entry], words, value.data() + b * image,
                                     width, height, depth);
          touches = touches || s.touches;
          for (int k = 0; k < 4; ++k) {
            for (size_t c = 0; c < count; ++c) sums[c] += (s.corner[k] ? s.corner[k][first + c] : zero) * s.weight[k];
          }
        }
        for (size_t c = 0; c < count; ++c) result[first + c] = scale.apply(sums[c]);
      }
      if (!touches) std::fill_n(result, depth, out_zero);
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<deformable_attention<uint8_t>>, {"fused_deform_attn@FB*5.fi"}, op_flags::kVector},
    {op<deformable_attention<uint16_t>>, {"fused_deform_attn@FB*4.FH.fi"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
