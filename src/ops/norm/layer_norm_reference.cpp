// Layer normalization in floats on tensors of any type, read and written through their interfaces: over a whole batch
// element, or over each pixel's channels.

#include <bit>
#include <cmath>

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// Shifts and scales values to about zero mean and unit variance in floats, with one mean for a
// whole batch element or one for each pixel. The whole-element forms get their statistics from
// batch_statistics and then visit the same elements again to write. The per-pixel forms hand a
// lambda to for_each_pixel, which checks the shapes and walks the pixels. Sizes are checked before
// the first write, so a ShapeMismatch leaves the output's values as they were. The mean and spread
// of a group are finished before its first output is written.
constexpr float kLayerEpsilon = std::bit_cast<float>(0x322BCC77u);  // 1e-8

struct Sizes {
  Coord batches, height, width, depth;
};

// The sizes of both, which must agree and be held.
std::optional<Sizes> matching_sizes(const Tensor& out, const Tensor& in) {
  if (!have_four_axes({&out, &in}) || !hold_values({&out, &in})) return std::nullopt;
  for (size_t axis = 0; axis < 4; ++axis) {
    // Sizes must be equal, not merely large enough, because the one Sizes returned bounds both the
    // reads of the input and the writes of the output.
    if (out.dim(axis) != in.dim(axis)) return std::nullopt;
  }
  return Sizes{in.dim(0), in.dim(1), in.dim(2), in.dim(3)};
}

template <typename Visit>
void for_each_in_batch(const Sizes& s, Visit&& visit) {
  for (Coord h = 0; h < s.height; ++h) {
    for (Coord w = 0; w < s.width; ++w) {
      for (Coord d = 0; d < s.depth; ++d) visit(h, w, d);
    }
  }
}

struct Statistics {
  float mean, inverse;
};

// Over all of a batch element, in two passes.
Statistics batch_statistics(const Tensor& in, const Sizes& s, Coord b, float epsilon, bool epsilon_first) {
  // If a size is zero the count is 0 and the mean is not a number, but the callers' visits are
  // then empty too, so nothing is written from it.
  const auto count = static_cast<float>(s.height * s.width * s.depth);
  float sum = 0;
  for_each_in_batch(s, [&](Coord h, Coord w, Coord d) { sum += in.get_float(b, h, w, d); });
  const float mean = sum / count;
  float squares = 0;
  for_each_in_batch(s, [&](Coord h, Coord w, Coord d) {
    const float deviation = in.get_float(b, h, w, d) - mean;
    squares += deviation * deviation;
  });
  const float variance = squares / count;
  // The variance divides by n, not n - 1: for the values 1 and 3 the mean is 2, the squares sum to
  // 2, the variance is 1 and the inverse about 1. Where the variance is 0, epsilon alone keeps the
  // root off zero; at 1e-8 the inverse is then about 10,000.
  return {mean, 1.0f / std::sqrt(epsilon_first ? epsilon + variance : variance + epsilon)};
}

GraphStatus layer_norm_plain(Tensor& out, const Tensor& in) {
  const std::optional<Sizes> s = matching_sizes(out, in);
  if (!s) return GraphStatus::ShapeMismatch;
  for (Coord b = 0; b < s->batches; ++b) {
    const Statistics stats = batch_statistics(in, *s, b, kLayerEpsilon, false);
    for_each_in_batch(*s, [&](Coord h, Coord w, Coord d) {
      out.set_float(b, h, w, d, (in.get_float(b, h, w, d) - stats.mean) * stats.inverse);
    });
  }
  return GraphStatus::Ok;
}

// Gamma and beta are read at batch 0, whatever the batch being normalized, and must hold those values.
bool covers(const Tensor& operand, Coord height, Coord width, Coord depth) {
  // Operands may be larger than asked for; the surplus is never read. The per-pixel forms ask for
  // height and width 1, as they read only at (0, 0, 0, d).
  return have_four_axes({&operand}) && hold_values({&operand}) && operand.dim(0) >= 1 && operand.dim(1) >= height &&
         operand.dim(2) >= width && operand.dim(3) >= depth;
}

GraphStatus layer_norm_elementwise(Tensor& out, const Tensor& in, const Tensor& gamma, const Tensor& beta,
                                   const Tensor& epsilon) {
  const std::optional<Sizes> s = matching_sizes(out, in);
  // The test of s must stay first, since the calls after it dereference s.
  if (!s || !covers(gamma, s->height, s->width, s->depth) || !covers(beta, s->height, s->width, s->depth)) {
    return GraphStatus::ShapeMismatch;
  }
  const float eps = scalar<float>(epsilon);
  for (Coord b = 0; b < s->batches; ++b) {
    const Statistics stats = batch_statistics(in, *s, b, eps, true);
    for_each_in_batch(*s, [&](Coord h, Coord w, Coord d) {
      // The inverse is applied before gamma here, while layer_norm_channels applies gamma first.
      // Regrouping the products can change the last bits of a result.
      out.set_float(b, h, w, d,
                    beta.get_float(0, h, w, d) +
                        (stats.inverse * (in.get_float(b, h, w, d) - stats.mean)) * gamma.get_float(0, h, w, d));
    });
  }
  return GraphStatus::Ok;
}

template <typename PixelNorm>
GraphStatus for_each_pixel(Tensor& out, const Tensor& in, const Tensor& gamma, const Tensor& beta,
                           const PixelNorm& normalize) {
  const std::optional<Sizes> s = matching_sizes(out, in);
  if (!s || !covers(gamma, 1, 1, s->depth) || !covers(beta, 1, 1, s->depth)) return GraphStatus::ShapeMismatch;
  for (Coord b = 0; b < s->batches; ++b) {
    for (Coord h = 0; h < s->height; ++h) {
      for (Coord w = 0; w < s->width; ++w) normalize(b, h, w, s->depth);
    }
  }
  return GraphStatus::Ok;
}

// Over each pixel's channels, in two passes, with a gamma and beta for each channel.
GraphStatus layer_norm_channels(Tensor& out, const Tensor& in, const Tensor& gamma, const Tensor& beta,
                                const Tensor& epsilon) {
  const float eps = scalar<float>(epsilon);
  return for_each_pixel(out, in, gamma, beta, [&](Coord b, Coord h, Coord w, Coord depth) {
    const auto count = static_cast<float>(depth);
    float sum = 0;
    for (Coord d = 0; d < depth; ++d) sum += in.get_float(b, h, w, d);
    const float mean = sum / count;
    float squares = 0;
    for (Coord d = 0; d < depth; ++d) {
      const float deviation = in.get_float(b, h, w, d) - mean;
      squares += deviation * deviation;
    }
    const float inverse = 1.0f / std::sqrt(eps + squares / count);
    for (Coord d = 0; d < depth; ++d) {
      out.set_float(
          b, h, w, d,
          beta.get_float(0, 0, 0, d) + (gamma.get_float(0, 0, 0, d) * (in.get_float(b, h, w, d) - mean)) * inverse);
    }
  });
}

// The same in one pass of Welford's updates.
GraphStatus layer_norm_welford(Tensor& out, const Tensor& in, const Tensor& gamma, const Tensor& beta,
                               const FlatTensor<float>& epsilon, const Tensor& /*unused*/) {
  const float eps = scalar<float>(epsilon);
  return for_each_pixel(out, in, gamma, beta, [&](Coord b, Coord h, Coord w, Coord depth) {
    float mean = 0, m2 = 0;
    for (Coord d = 0; d < depth; ++d) {
      const float x = in.get_float(b, h, w, d);
      // delta is taken from the mean before this channel and the factor below from the mean after
      // it; their product is what the sum of squares grows by. For 1 then 3: the mean goes to 1
      // with m2 at 0, then delta is 2, the mean 2 and m2 becomes 1 * 2 = 2, the same as two passes
      // give.
      const float delta = x - mean;
      mean += delta / static_cast<float>(d + 1);
      m2 += (x - mean) * delta;
    }
    const float deviation = std::sqrt(eps + m2 / static_cast<float>(depth));
    for (Coord d = 0; d < depth; ++d) {
      // Divides by the deviation instead of multiplying by a reciprocal, so the last bits may
      // differ from those of layer_norm_channels.
      out.set_float(
          b, h, w, d,
          ((in.get_float(b, h, w, d) - mean) * gamma.get_float(0, 0, 0, d)) / deviation + beta.get_float(0, 0, 0, d));
    }
  });
}

constexpr OpVariant kVariants[] = {
    {op<layer_norm_plain>, {"LayerNorm@t*2"}},
    {op<layer_norm_channels>, {"LayerNormConst@t*5"}},
    {op<layer_norm_elementwise>, {"LayerNormMult@t*5"}},
    {op<layer_norm_welford>, {"LayerNorm@t*4.ff.fi"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
