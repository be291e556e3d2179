// Instance normalization: the reference op that does it all in floats, and the two passes at the ends of the staged
// form for 8- and 16-bit codes, which gather each channel's sums over a tile and apply out = a * x + b.

#include <algorithm>
#include <array>
#include <cmath>

#include "ops/norm/moment_sums.h"
#include "ops/norm/norm_kernels.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// Two routes lead to the same normalization. The reference finishes on its own: for each channel
// of each batch it passes over the pixels once for the mean, once for the squared deviations and
// once to write the result. The staged route works on codes and needs its steps in order: the tile
// ops write sums, reduce_params turns them into a and b, and the apply ops read those back through
// channel_parameters. The two tile ops share gather_sums and so give equal sums, while the two
// apply ops differ in arithmetic and rounding. Nothing is kept between calls.
constexpr const char* kSource = "instancenorm";

// A coordinate of the input, or 0 along the axes where an operand does not have the input's size.
struct BroadcastIndex {
  // One flag per axis, true where the sizes are equal. Any other size, not just 1, makes read()
  // stay at element 0 of that axis.
  std::array<bool, 4> follows;

  // With an input of [2, 8, 8, 16] and a gamma of [1, 1, 1, 16], only the last flag is set, so
  // read(gamma, 1, 5, 3, 9) fetches gamma at (0, 0, 0, 9).
  BroadcastIndex(const Tensor& operand, const Tensor& in) {
    for (size_t axis = 0; axis < 4; ++axis) follows[axis] = operand.dim(axis) == in.dim(axis);
  }
  // Whether every read lands in the operand: an axis that it does not follow needs an element 0.
  static bool fits(const Tensor& operand, const Tensor& in) {
    for (size_t axis = 0; axis < 4; ++axis) {
      // An empty operand axis passes when the input's axis is empty too, because the pixel loops
      // then never reach a read.
      if (operand.dim(axis) == 0 && in.dim(axis) != 0) return false;
    }
    return true;
  }
  float read(const Tensor& operand, Coord b, Coord h, Coord w, Coord d) const {
    return operand.get_float(follows[0] ? b : 0, follows[1] ? h : 0, follows[2] ? w : 0, follows[3] ? d : 0);
  }
};

// With pixels 1 and 3 in a channel and epsilon 0, the mean is 2, the squares add up to 2, the
// variance is 1 and so is the inverse root. Gamma 2 and beta 5 then turn the pixel 3 into 5 + (3 -
// 2) * 2 * 1 = 7.
GraphStatus instance_norm_reference(Tensor& out, const Tensor& in, const Tensor& gamma, const Tensor& beta,
                                    const FlatTensor<float>& epsilon) {
  if (!have_four_axes({&in, &gamma, &beta}) || !hold_values({&out, &in, &gamma, &beta})) {
    return GraphStatus::ShapeMismatch;
  }
  // This has to precede the loops: BroadcastIndex falls back to element 0 without checking that
  // there is one.
  if (!BroadcastIndex::fits(gamma, in) || !BroadcastIndex::fits(beta, in)) return GraphStatus::ShapeMismatch;
  const uint32_t batches = in.dim(0), height = in.dim(1), width = in.dim(2), channels = in.dim(3);
  for (size_t axis = 0; axis < 4; ++axis) {
    if (out.dim(axis) != in.dim(axis)) return GraphStatus::ShapeMismatch;
  }
  // Added to the variance as it stands, whereas reduce_params divides it by the squared input
  // scale first, because its variance is one of codes.
  const float eps = scalar<float>(epsilon);
  const BroadcastIndex gammas(gamma, in), betas(beta, in);
  // With no pixels this is 0 and the mean below becomes NaN, but the output loops then have
  // nothing to write.
  const auto count = static_cast<float>(height * width);
  for (Coord b = 0; b < batches; ++b) {
    for (Coord c = 0; c < channels; ++c) {
      float sum = 0;
      for (Coord h = 0; h < height; ++h) {
        for (Coord w = 0; w < width; ++w) sum += in.get_float(b, h, w, c);
      }
      const float mean = sum / count;
      // The deviations need the finished mean, hence a second pass over the same pixels.
      float squares = 0;
      for (Coord h = 0; h < height; ++h) {
        for (Coord w = 0; w < width; ++w) {
          const float deviation = in.get_float(b, h, w, c) - mean;
          squares += deviation * deviation;
        }
      }
      // The squares are divided by the full count, not by count - 1, just as the staged form does.
      // A positive epsilon keeps the root above zero for a channel whose pixels are all equal.
      const float inverse = 1.0f / std::sqrt(eps + squares / count);
      for (Coord h = 0; h < height; ++h) {
        for (Coord w = 0; w < width; ++w) {
          const float x = in.get_float(b, h, w, c);
          out.set_float(b, h, w, c,
                        betas.read(beta, b, h, w, c) + (x - mean) * gammas.read(gamma, b, h, w, c) * inverse);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

// Σx and Σx² of every channel of each batch, exact in 64 bits for any tile, in any layout.
template <typename Code>
void gather_sums(FlatTensor<int32_t>& sums, const TensorOf<Code>& in) {
  // Channels are taken 32 at a time so that the totals fit a small fixed array. Each group costs
  // one walk over all pixels of the batch.
  constexpr Coord kGroup = 32;
  const View<const Code> codes(in);
  const SumRows rows(sums);
  const Coord batches = in.dim(0), height = in.dim(1), width = in.dim(2), channels = in.dim(3);
  for (Coord b = 0; b < batches; ++b) {
    for (Coord d0 = 0; d0 < channels; d0 += kGroup) {
      const Coord group = std::min(kGroup, channels - d0);
      // Starts from zero for each group of each batch. With 40 channels the second group has d0 =
      // 32 and uses only the first 8 entries.
      std::array<ChannelSums, kGroup> totals{};
      for (Coord h = 0; h < height; ++h) {
        for (Coord w = 0; w < width; ++w) {
          // There is no step here because the inner loop advances d by one for each code it takes.
          // A run shorter than the group is followed by another that starts at the next channel.
          for (Coord d = 0; d < group;) {
            const std::span<const Code> run = codes.channel_run(b, h, w, d0 + d);
            // A run may reach past the group, so it is cut to the channels still open, or totals
            // would be indexed beyond its end. The range is evaluated once before the loop, so the
            // changing d does not shorten it on the way.
            for (const Code x : run.first(std::min<size_t>(run.size(), group - d))) {
              totals[d].sum += x;
              // The product is formed in unsigned 32 bits, where even 65535 * 65535 = 4294836225
              // fits. Without the casts a 16-bit code would be promoted to int, which that product
              // overflows.
              totals[d].squares += uint64_t{uint32_t{x} * uint32_t{x}};
              ++d;
            }
          }
        }
      }
      // A tile fills partial row 0 only; total_sums adds up as many rows as the sums tensor has.
      for (Coord d = 0; d < group; ++d) rows.set(b, 0, d0 + d, totals[d]);
    }
  }
}

template <typename Code>
GraphStatus tile_sums(FlatTensor<int32_t>& sums, const TensorOf<Code>& in) {
  // The walk covers four axes, so a higher rank is refused, and room for every batch and channel
  // is checked before anything is written.
  if (in.rank() > 4 || !SumRows<int32_t>::holds(sums, in.dim(0), in.dim(3))) return GraphStatus::ShapeMismatch;
  gather_sums(sums, in);
  return GraphStatus::Ok;
}

// Adds only the warning; the sums come from the same code as in the vector variants.
template <typename Code>
GraphStatus tile_sums_reference(FlatTensor<int32_t>& sums, const TensorOf<Code>& in) {
  KIVRA_WARNING(kSource, 248, "InstanceNorm.SumAndSquares_Tile uses reference codes\n");
  return tile_sums(sums, in);
}

// The a and b of every (batch, channel), each as an operand that broadcasts over the pixels.
struct ChannelParameters {
  View<const float> a, b;
};

// Empty when the parameters do not fit the output. Batches and channels must match exactly, while
// extra positions along the width are accepted and ignored.
std::optional<ChannelParameters> channel_parameters(const FlatTensor<float>& params, const Tensor& out) {
  const uint32_t batches = out.dim(0), channels = out.dim(3);
  if (params.rank() > 4 || params.dim(0) != batches || params.dim(2) < 2 || params.dim(3) != channels) {
    return std::nullopt;
  }
  // The window keeps width positions 0 and 1, where reduce_params stores a and b. Each slab is
  // then [batches, 1, 1, channels], so one value serves all pixels of its channel.
  const Region rows = Region(params).window(Index4(0, 0, 0, 0), Index4(batches, 1, 2, channels));
  return ChannelParameters{rows.slab(kWidth, 0, 1), rows.slab(kWidth, 1, 1)};
}

template <typename Code>
GraphStatus apply_reference(TensorOf<Code>& out, const TensorOf<Code>& in, const FlatTensor<float>& params) {
  KIVRA_WARNING(kSource, 660, "InstanceNorm.Apply using reference codes\n");
  const std::optional<ChannelParameters> p = channel_parameters(params, out);
  if (!p) return GraphStatus::ShapeMismatch;
  return map_elements(out, std::tie(in, p->a, p->b), [](Code x, float a, float b) {
    // The product is exact in double, since 16 bits of code times a 24-bit mantissa need at most
    // 40 of the 53 bits. Computing in float would round it before b is added.
    const auto y = static_cast<float>(static_cast<double>(x) * static_cast<double>(a) + static_cast<double>(b));
    // Rounding to a wide integer comes first and the limit to the code's range second: for 8 bits,
    // x = 200 with a = 2 and b = 0 gives 400 and then 255.
    return saturate_cast<Code>(round_to<int32_t>(y));
  });
}

template <typename Code>
GraphStatus apply_blocked(TensorOf<Code>& out, const TensorOf<Code>& in, const FlatTensor<float>& params) {
  const std::optional<ChannelParameters> p = channel_parameters(params, out);
  if (!p) return GraphStatus::ShapeMismatch;
  return map_runs(out, std::tie(in, p->a, p->b),
                  [](size_t count, Code* y, const Code* x, const float* a, const float* b) {
                    for (size_t i = 0; i < count; ++i) {
                      // The half is added to b before the product joins in. In float the grouping
                      // can change the last bit, so keep it if results must stay the same.
                      const float biased = a[i] * static_cast<float>(x[i]) + (b[i] + 0.5f);
                      // Both conversions receive the half already added, so one that rounds to
                      // nearest must not take their place: 7.2 arrives as 7.7 and would become 8
                      // instead of 7.
                      if constexpr (sizeof(Code) == 1) {
                        y[i] = code8_through_half(biased);
                      } else {
                        y[i] = code16_truncated(biased);
                      }
                    }
                  });
}

// Entries that share a name differ in the part after the @, which decides whether the reference or
// the vector function stands behind it. The flag kVector is set on the vector entries alone.
constexpr OpVariant kVariants[] = {
    {op<instance_norm_reference>, {"InstanceNorm@t*4.ff"}},
    {op<tile_sums_reference<uint8_t>>,
     {"InstanceNorm.SumAndSquares_Tile@fi.fB", "InstanceNorm.SumAndSquares_Tile@{f,F}i.FB"}},
    {op<tile_sums_reference<uint16_t>>,
     {"InstanceNorm.SumAndSquares_Tile@fi.fH", "InstanceNorm.SumAndSquares_Tile@{f,F}i.FH"}},
    {op<tile_sums<uint8_t>>,
     {"InstanceNorm.SumAndSquares_Tile@fi.cB", "InstanceNorm.SumAndSquares_Tile@{f,F}i.CB",
      "InstanceNorm.SumAndSquares_Tile.tcm@Fi.CB"},
     op_flags::kVector},
    {op<tile_sums<uint16_t>>,
     {"InstanceNorm.SumAndSquares_Tile@fi.cH", "InstanceNorm.SumAndSquares_Tile@{f,F}i.CH",
      "InstanceNorm.SumAndSquares_Tile.tcm@Fi.CH"},
     op_flags::kVector},
    {op<apply_reference<uint8_t>>, {"InstanceNorm.Apply@fB*2.ff", "InstanceNorm.Apply@FB*2.ff"}},
    {op<apply_reference<uint16_t>>, {"InstanceNorm.Apply@fH*2.ff", "InstanceNorm.Apply@FH*2.ff"}},
    {op<apply_blocked<uint16_t>>,
     {"InstanceNorm.Apply@{c,C}H*2.ff", "InstanceNorm.Apply.tcm@CH*2.Ff"},
     op_flags::kVector},
    {op<apply_blocked<uint8_t>>,
     {"InstanceNorm.Apply@{c,C}B*2.ff", "InstanceNorm.Apply.tcm@CB*2.Ff"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
