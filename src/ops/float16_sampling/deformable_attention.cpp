// Float16 deformable attention, fused: each query samples a value image bilinearly at P locations, weighs each sample
// by its attention weight, and combines the P samples by their sum, mean, largest or smallest value.
//
// The locations [B, P, Q, 2] and weights [B, P, Q] of a batch are first transposed into the scratch output, queries
// first, so that the samples of a query lie side by side; the scratch keeps the last batch's. Samples are prepared in
// groups of 64 and blended channels 64 at a time, so nothing on the stack grows with P, Q or the depth.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/float16_sampling.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

namespace fs = float16_sampling;

enum class Mode { kSum, kMean, kMax, kMin };

// The scales of the unnormalization, rounded to float16 as the host's graphs expect.
float scale_of(uint32_t size, bool half_pixel) {
  return Float16(half_pixel ? float(size) * 0.5f : float(size - 1) * 0.5f);
}

// The whole part towards zero, less one for a negative position, so that a negative whole number lies one below with
// a fraction of 1, which weighs the same pixels alike. Positions beyond 16 bits lie outside.
fs::Cell cell_of(float position) {
  if (!(std::fabs(position) < 32768.0f)) return {-32768, 0};
  const float whole = std::trunc(position) - (position < 0 ? 1.0f : 0.0f);
  return {static_cast<int32_t>(whole), position - whole};
}

struct Sample {
  fs::FlatCorner corners[4];
  std::array<float, 4> weights;
  bool touches;
};

// What the samples of a batch share.
struct Image {
  fs::FlatImage pixels;
  float x_scale, y_scale;
  bool half_pixel;

  Sample sample(Float16 gx, Float16 gy, Float16 attention) const {
    const fs::Cell x = cell_of(fs::unnormalize(gx, x_scale, half_pixel));
    const fs::Cell y = cell_of(fs::unnormalize(gy, y_scale, half_pixel));
    Sample s{{pixels.at(y.index, x.index), pixels.at(y.index, x.index + 1), pixels.at(y.index + 1, x.index),
              pixels.at(y.index + 1, x.index + 1)},
             fs::weights(x.fraction, y.fraction, attention),
             false};
    for (size_t k = 0; k < 4; ++k) {
      if (s.corners[k].channels == nullptr) s.weights[k] = 0;  // outside, it weighs nothing
      s.touches = s.touches || s.corners[k].channels != nullptr;
    }
    return s;
  }
};

constexpr size_t kGroup = 64;

// Transposes one batch of locations and weights into the scratch, query-major: the (x, y) pairs, then the weights.
void transpose_into(Float16* scratch, const Float16* locations, const Float16* weights, size_t samples,
                    size_t queries) {
  Float16* pairs = scratch;
  Float16* attention = scratch + 2 * samples * queries;
  for (size_t p = 0; p < samples; ++p) {
    for (size_t q = 0; q < queries; ++q) {
      const size_t from = p * queries + q, to = q * samples + p;
      pairs[2 * to] = locations[2 * from];
      pairs[2 * to + 1] = locations[2 * from + 1];
      attention[to] = weights[from];
    }
  }
}

template <Mode kMode>
void combine_query(Float16* result, const Image& image, const Float16* pairs, const Float16* attention, size_t samples,
                   bool skips_empty) {
  constexpr fs::Combine kCombine = kMode == Mode::kMax   ? fs::Combine::kMax
                                   : kMode == Mode::kMin ? fs::Combine::kMin
                                                         : fs::Combine::kAdd;
  constexpr float kStart = kMode == Mode::kMax   ? -std::numeric_limits<float>::infinity()
                           : kMode == Mode::kMin ? std::numeric_limits<float>::infinity()
                                                 : 0.0f;
  const size_t depth = image.pixels.depth;
  std::array<Sample, kGroup> group;
  fs::Sums sums;
  for (size_t c = 0; c < depth; c += fs::kChunk) {
    const size_t n = std::min(fs::kChunk, depth - c);
    sums.fill(kStart);
    bool touched = false;
    for (size_t first = 0; first < samples; first += kGroup) {
      const size_t count = std::min(kGroup, samples - first);
      for (size_t i = 0; i < count; ++i) {
        const size_t p = first + i;
        group[i] = image.sample(pairs[2 * p], pairs[2 * p + 1], attention[p]);
        touched = touched || group[i].touches;
      }
      if (skips_empty && first + count == samples && !touched) break;
      for (size_t i = 0; i < count; ++i) fs::blend<kCombine>(sums, group[i].corners, group[i].weights, c, n);
    }
    if (skips_empty && !touched) {
      std::fill_n(result + c, n, Float16::from_bits(0));
      continue;
    }
    if constexpr (kMode == Mode::kMean) fs::scale(sums, 1.0f / float(samples), n);
    fs::store(result, c, sums, n);
  }
}

// Output: Q rows of D channels a batch; scratch: at least 3 P Q elements; value [B, H, W, D]; locations [B, P, Q, 2];
// weights [B, P, Q, 1].
template <Mode kMode>
GraphStatus deformable_attention(FlatTensor<Float16>& out, FlatTensor<Float16>& scratch,
                                 const FlatTensor<Float16>& value, const FlatTensor<Float16>& locations,
                                 const FlatTensor<Float16>& weights, const Tensor& align) {
  const size_t batches = value.dim(kBatch), samples = weights.dim(kHeight), queries = weights.dim(kWidth);
  const size_t depth = value.dim(kDepth), row_elements = size_t{out.dim(kHeight)} * out.dim(kWidth) * out.dim(kDepth);
  const bool fits = out.dim(kBatch) >= batches && row_elements >= queries * depth && locations.dim(kBatch) >= batches &&
                    locations.dim(kHeight) == samples && locations.dim(kWidth) == queries &&
                    locations.dim(kDepth) == 2 && weights.dim(kBatch) >= batches && weights.dim(kDepth) == 1 &&
                    scratch.element_count() >= 3 * samples * queries && value.dim(kHeight) < INT16_MAX &&
                    value.dim(kWidth) < INT16_MAX;
  if (!fits) return GraphStatus::ShapeMismatch;
  if (batches == 0) return GraphStatus::Ok;
  const bool half_pixel = !scalar<bool>(align);
  const bool skips_empty = (samples == 4 || samples == 8) && depth == 32;
  const auto height = static_cast<int32_t>(value.dim(kHeight)), width = static_cast<int32_t>(value.dim(kWidth));
  const size_t n = samples * queries;
  for (size_t b = 0; b < batches; ++b) {
    transpose_into(scratch.data(), locations.data() + b * 2 * n, weights.data() + b * n, samples, queries);
    const Image image{{value.data() + b * size_t(height) * size_t(width) * depth, height, width, depth},
                      scale_of(value.dim(kWidth), half_pixel),
                      scale_of(value.dim(kHeight), half_pixel),
                      half_pixel};
    const Float16* pairs = scratch.data();
    const Float16* attention = scratch.data() + 2 * n;
    for (size_t q = 0; q < queries; ++q) {
      combine_query<kMode>(out.data() + b * row_elements + q * depth, image, pairs + 2 * q * samples,
                           attention + q * samples, samples, skips_empty);
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<deformable_attention<Mode::kSum>>, {"fused_deform_attn.fp16.sum@Fe*5.t"}, op_flags::kVector},
    {op<deformable_attention<Mode::kMean>>, {"fused_deform_attn.fp16.mean@Fe*5.t"}, op_flags::kVector},
    {op<deformable_attention<Mode::kMax>>, {"fused_deform_attn.fp16.max@Fe*5.t"}, op_flags::kVector},
    {op<deformable_attention<Mode::kMin>>, {"fused_deform_attn.fp16.min@Fe*5.t"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
