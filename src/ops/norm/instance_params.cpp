// The middle of the staged instance normalization: each channel's sums become the a and b of out = a * code + b, with
// epsilon, gamma, beta and both quantizations folded in. Before that, group normalization replaces every channel's
// sums by those of its group, and the sums of several tiles are added into one.

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/float_math.h"
#include "ops/norm/moment_sums.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The three ops share one form of sums: four 32-bit words for each batch and channel, the low and
// high half of Σx and then of Σx². add_tile_sums and collect_groups read and write that form, so
// they can be chained ahead of reduce_params, which ends the chain by writing floats.
// reduce_params folds the scalars into one Folding, picks one of three arithmetics for the whole
// call, and then handles each channel independently. Its a and b go to width positions 0 and 1,
// where channel_parameters in the apply step looks for them.
constexpr const char* kSource = "instancenorm";
// Up to this count, 16-bit codes keep the exact path within its integers: the sum is at most 65535
// * 65535 = 4294836225, which fits 32 bits, and both n * Q and S^2 are at most 65535^4, which fits
// 64.
constexpr uint32_t kLargestExactCount = 65535;

// Counts and indices that the host passes as scalars of either kind, read as a float and cut to an integer.
uint32_t count_operand(const Tensor& tensor) {
  // A fraction is dropped and a negative value becomes 0: 2.9 gives 2 and -3 gives 0. Whole
  // numbers above 2^24 are only as fine as a float, so 16777217 is read as 16777216.
  return static_cast<uint32_t>(std::max<int64_t>(truncate_to<int64_t>(scalar<float>(tensor)), 0));
}

// What all channels of a call have in common. The input's zero offset is not needed, because it
// cancels in x - mean, and the input's scale cancels between that difference and the deviation,
// leaving epsilon as the only place where it counts.
struct Folding {
  float epsilon;  // in squared codes of the input
  float out_scale;
  // A whole number, cut from the operand before it is stored as a float.
  float out_zero;
  // How many elements each channel's sums cover. After collect_groups that is the pixels times the
  // channels of a group.
  uint32_t count;
};

// The line in output codes: a = gamma * r / out_scale and b = beta / out_scale - a * mean +
// out_zero, where r is the inverse deviation in input codes. All three arithmetics compute this
// pair.
struct ChannelResult {
  float a, b;
};

// The sums of channel d over the partial rows, as 64-bit counts.
ChannelSums total_sums(const SumRows<const int32_t>& rows, Coord b, Coord d, uint32_t partial_rows) {
  ChannelSums total;
  for (Coord r = 0; r < partial_rows; ++r) total += rows.at(b, r, d);
  return total;
}

// Mean and variance in floats from sums that first become floats.
ChannelResult single_precision(const ChannelSums& sums, float gamma, float beta, const Folding& f) {
  // For codes 10 and 14 the sums are 24 and 296, the mean is 12, the spread 296 - 288 = 8 and the
  // variance 4. With epsilon 0, gamma 1, beta 0, an output scale of 0.5 and a zero of 128, r is
  // about 0.5, a about 1 and b about 116, so code 14 maps to about 130.
  const float inverse_count = 1.0f / static_cast<float>(f.count), inverse_out = 1.0f / f.out_scale;
  const float s1 = u64_to_float(sums.sum), s2 = u64_to_float(sums.squares);
  const float mean = s1 * inverse_count;
  // This is n times the variance. Both terms are rounded floats, so for nearly equal codes the
  // difference can fall below zero, and the limit keeps a negative number out of the root.
  const float spread = std::max(s2 - s1 * mean, 0.0f);
  // A flat channel has x equal to the mean everywhere, so only beta is left. Returning here also
  // avoids the inverse root of 0 when epsilon is 0.
  if (spread == 0) return {0, beta * inverse_out + f.out_zero};
  const float variance = spread * inverse_count;
  const float r = inverse_sqrt<2>(variance + f.epsilon);
  const float a = r * (gamma * inverse_out);
  return {a, (beta * inverse_out - a * mean) + f.out_zero};
}

// The variance from n * Q - S^2 in integers, so that nothing cancels; counts of at most 16 bits.
ChannelResult exact(const ChannelSums& sums, uint32_t sum_low_saturated, float gamma, float beta, const Folding& f) {
  const float inverse_count = 1.0f / static_cast<float>(f.count), inverse_out = 1.0f / f.out_scale;
  const float inverse_square = 1.0f / (static_cast<float>(f.count) * static_cast<float>(f.count));
  // For codes 10 and 14 this is 2 * 296 - 24 * 24 = 16, and 16 / 2^2 gives the variance 4. The
  // integers are subtracted before any rounding.
  const uint64_t numerator = exact_variance_numerator(f.count, sum_low_saturated, sums.squares);
  const float variance = from_pieces(numerator, piece_weights(inverse_square));
  // A zero numerator means a flat channel; r = 0 then makes a zero and b the scaled beta plus the
  // zero offset, as in single_precision.
  const float r = numerator == 0 ? 0.0f : guarded_inverse_sqrt<3>(variance + f.epsilon);
  // The sum can have 32 significant bits and a float holds 24, so its 16-bit halves are converted
  // separately, each exactly. 196613 is taken as 5 / n + 3 * 65536 / n.
  const float mean = static_cast<float>(sum_low_saturated & 0xFFFF) * inverse_count +
                     static_cast<float>(sum_low_saturated >> 16) * (65536.0f * inverse_count);
  const float a = (gamma * inverse_out) * r;
  return {a, (beta * inverse_out - a * mean) + f.out_zero};
}

// Handles counts above the exact path's limit. The variance is the mean square less the squared
// mean, in doubles, and a and b are rounded to float only at the very end.
ChannelResult double_precision(const ChannelSums& sums, float gamma, float beta, const Folding& f) {
  const double inverse_count = 1.0 / static_cast<double>(static_cast<float>(f.count));
  const double inverse_out = 1.0 / static_cast<double>(f.out_scale);
  const double mean = static_cast<double>(sums.sum) * inverse_count;
  const double variance = static_cast<double>(sums.squares) * inverse_count - mean * mean;
  // The slope before the output scale is applied. Both results use it in double, so b does not
  // inherit the rounding of a.
  const double g = gamma / std::sqrt(variance + static_cast<double>(f.epsilon));
  return {static_cast<float>(g * inverse_out),
          static_cast<float>((beta - g * mean) * inverse_out + static_cast<double>(f.out_zero))};
}

enum class Path { kSingle, kExact, kDouble };

GraphStatus reduce_params(FlatTensor<float>& out, const FlatTensor<int32_t>& sums, const FlatTensor<float>& gamma,
                          const FlatTensor<float>& beta, const FlatTensor<float>& epsilon, const Tensor& out_scale,
                          const Tensor& out_zero, const Tensor& in_scale, const Tensor& count,
                          const Tensor& precision) {
  const uint32_t batches = out.dim(0), channels = out.dim(3), partial_rows = sums.dim(1);
  // The output may be larger than [B, 1, 2, D]; entries beyond the two that are written keep their
  // contents.
  if (out.rank() > 4 || out.dim(1) < 1 || out.dim(2) < 2 ||
      !SumRows<int32_t>::holds(sums, batches, channels, partial_rows)) {
    return GraphStatus::ShapeMismatch;
  }
  // One gamma and one beta per channel, the same for every batch.
  const std::span<const float> gammas = parameter_span<float>(gamma, channels);
  const std::span<const float> betas = parameter_span<float>(beta, channels);
  const float s_in = scalar<float>(in_scale);
  // Real variance is the variance of the codes times the squared input scale, so epsilon is
  // divided by that square to be added to the latter. With a scale of 0.5, an epsilon of 0.001
  // becomes 0.004.
  const Folding f{.epsilon = scalar<float>(epsilon) / (s_in * s_in),
                  .out_scale = scalar<float>(out_scale),
                  .out_zero = static_cast<float>(truncate_to<int32_t>(scalar<float>(out_zero))),
                  .count = count_operand(count)};
  // A precision of 0 means single precision whatever the count. Otherwise 65535 elements still
  // take the exact path and 65536 the double one.
  const Path path = scalar<float>(precision) == 0   ? Path::kSingle
                    : f.count <= kLargestExactCount ? Path::kExact
                                                    : Path::kDouble;
  if (path == Path::kDouble) {
    KIVRA_DEBUG(kSource, 449, "n_val: %f eps: %a\n", static_cast<double>(f.count), static_cast<double>(f.epsilon));
    // The check on channels is needed because gammas[0] does not exist when there are none.
    KIVRA_DEBUG(kSource, 450, "gamma_tensor_ptr = %p val0=%a\n", static_cast<const void*>(&gamma),
                channels > 0 ? static_cast<double>(gammas[0]) : 0.0);
  }
  const SumRows rows(sums);
  // Built with the output's own height and width, not 1 and 2, so that later batches are found at
  // the right distance in a larger tensor.
  const FlatView<float> params(out.data(), Index4(batches, out.dim(1), out.dim(2), channels));
  for (Coord b = 0; b < batches; ++b) {
    for (Coord d = 0; d < channels; ++d) {
      const ChannelSums total = total_sums(rows, b, d, partial_rows);
      ChannelResult result;
      if (path == Path::kSingle) {
        result = single_precision(total, gammas[d], betas[d], f);
      } else if (path == Path::kExact) {
        uint64_t low = 0;
        for (Coord r = 0; r < partial_rows; ++r) low += rows.sum_low(b, r, d);
        // The low words are added in 64 bits and then limited, so a large total stays at the top
        // instead of wrapping: two words of 3000000000 give 4294967295, not 1705032704.
        const auto saturated = static_cast<uint32_t>(std::min<uint64_t>(low, std::numeric_limits<uint32_t>::max()));
        result = exact(total, saturated, gammas[d], betas[d], f);
      } else {
        result = double_precision(total, gammas[d], betas[d], f);
      }
      params(b, 0, 0, d) = result.a;
      params(b, 0, 1, d) = result.b;
      if (path == Path::kSingle && d % 32 == 0) {
        KIVRA_DEBUG(kSource, 640, "output [%d,%d]: a = %a b = %a\n", static_cast<int>(b), static_cast<int>(d),
                    static_cast<double>(result.a), static_cast<double>(result.b));
      } else if (path == Path::kDouble) {
        KIVRA_DEBUG(kSource, 484, "output [%d,%d]: a = %f b = %f\n", static_cast<int>(b), static_cast<int>(d),
                    static_cast<double>(result.a), static_cast<double>(result.b));
      }
    }
  }
  return GraphStatus::Ok;
}

// Every channel of a group gets the group's sums; channels past the groups keep what they held.
GraphStatus collect_groups(FlatTensor<int32_t>& out, const FlatTensor<int32_t>& in, const Tensor& group_count,
                           const Tensor& group_size) {
  // Kept in 64 bits for the product below: 65536 groups of 65536 channels would wrap to 0 in 32
  // bits and slip through the size checks.
  const uint64_t groups = count_operand(group_count), per_group = count_operand(group_size);
  const uint32_t batches = out.dim(0);
  if (!SumRows<int32_t>::holds(out, batches, groups * per_group) ||
      !SumRows<int32_t>::holds(in, batches, groups * per_group)) {
    return GraphStatus::ShapeMismatch;
  }
  if (groups * per_group == 0) return GraphStatus::Ok;  // no channel in a group, however many groups are named
  KIVRA_DEBUG("group_norm", 103, "GroupNorm_group_collect_internal, out dims: %zu,%zu,%zu,%zu\n", size_t{out.dim(0)},
              size_t{out.dim(1)}, size_t{out.dim(2)}, size_t{out.dim(3)});
  KIVRA_DEBUG("group_norm", 104, "GroupNorm_group_collect_internal, num_groups: %u\n", static_cast<unsigned>(groups));
  // Only partial row 0 is read and written here, so sums spread over several rows have to be added
  // up beforehand.
  const SumRows sources(in);
  const SumRows targets(out);
  for (Coord b = 0; b < batches; ++b) {
    for (uint64_t g = 0; g < groups; ++g) {
      // With 2 groups of 3 the ranges are 0 to 2 and 3 to 5, and of 8 channels the last two stay
      // untouched. The casts lose nothing, since the checks have shown that the tensors have this
      // many channels.
      const auto first = static_cast<Coord>(g * per_group), last = static_cast<Coord>(first + per_group);
      ChannelSums total;
      for (Coord d = first; d < last; ++d) total += sources.at(b, 0, d);
      // A separate loop, because the total must be complete before the first write; otherwise a
      // shared buffer would feed changed sums back into it.
      for (Coord d = first; d < last; ++d) targets.set(b, 0, d, total);
    }
  }
  return GraphStatus::Ok;
}

// The sums of all tiles of a batch: each pair of words is added as one 64-bit count, so a low word's carry reaches
// the high one.
GraphStatus add_tile_sums(FlatTensor<int32_t>& out, const FlatTensor<int32_t>& first,
                          TensorList<const FlatTensor<int32_t>> rest) {
  const uint32_t batches = out.dim(0), channels = out.dim(3);
  // The four words lie at the first four positions of each batch's plane, which a [B, 1, 4, D] view reaches.
  const auto holds_words = [&](const Tensor& tensor) {
    // Only the product of height and width matters, so [B, 1, 4, D] and [B, 4, 1, D] both qualify.
    // It is formed in 64 bits so that large sizes cannot wrap below four.
    return tensor.rank() <= 4 && tensor.dim(0) >= batches && uint64_t{tensor.dim(1)} * tensor.dim(2) >= kSumWords &&
           tensor.dim(3) >= channels;
  };
  if (!holds_words(out) || !holds_words(first)) return GraphStatus::ShapeMismatch;
  for (const FlatTensor<int32_t>& part : rest) {
    if (!holds_words(part)) return GraphStatus::ShapeMismatch;
  }
  // Each tensor is viewed with its own sizes, since a part may have more batches or channels than
  // the output and then has other strides.
  const auto plane = [](const FlatTensor<int32_t>& tensor) {
    return FlatView<const int32_t>(tensor.data(),
                                   Index4(tensor.dim(0), 1, Coord{tensor.dim(1)} * tensor.dim(2), tensor.dim(3)));
  };
  const FlatView<int32_t> target(out.data(), Index4(out.dim(0), 1, Coord{out.dim(1)} * out.dim(2), channels));
  const auto pair = [](const FlatView<const int32_t>& words, Coord b, Coord k, Coord d) {
    // The cast to unsigned must come before widening. A low word stored as -1 stands for
    // 4294967295; extended with its sign it would overwrite the high half with ones.
    return uint64_t{static_cast<uint32_t>(words(b, 0, k + 1, d))} << 32 | static_cast<uint32_t>(words(b, 0, k, d));
  };
  for (Coord b = 0; b < batches; ++b) {
    for (Coord d = 0; d < channels; ++d) {
      const FlatView<const int32_t> head = plane(first);
      // Word 0 starts the pair for the sum and word 2 the pair for the squares. If the list of
      // further tiles is empty, the output is simply a copy of these.
      uint64_t sum = pair(head, b, 0, d), squares = pair(head, b, 2, d);
      for (const FlatTensor<int32_t>& part : rest) {
        const FlatView<const int32_t> words = plane(part);
        sum += pair(words, b, 0, d);
        squares += pair(words, b, 2, d);
      }
      // Split back in the order that pair() reads, low word first. Low words of 4294967295 and 1
      // add up to 2^32, stored as low 0 and high 1.
      target(b, 0, 0, d) = static_cast<int32_t>(static_cast<uint32_t>(sum));
      target(b, 0, 1, d) = static_cast<int32_t>(static_cast<uint32_t>(sum >> 32));
      target(b, 0, 2, d) = static_cast<int32_t>(static_cast<uint32_t>(squares));
      target(b, 0, 3, d) = static_cast<int32_t>(static_cast<uint32_t>(squares >> 32));
    }
  }
  return GraphStatus::Ok;
}

// One reduce_params serves four signatures because the scalars whose type may vary arrive as plain
// tensors and are read through scalar<float>. add_tile_sums needs variadic_op for its trailing
// list of tiles.
constexpr OpVariant kVariants[] = {
    {op<reduce_params>,
     {"InstanceNorm.ReduceParams@ff.fi.ff*3.nf.ni.nf.ni*2", "InstanceNorm.ReduceParams@ff.fi.ff*4.fi.ff.ni*2",
      "InstanceNorm.ReduceParams.tcm@Ff.Fi.Ff*2.ff.nf.ni.nf.ni*2",
      "InstanceNorm.ReduceParams.tcm@Ff.Fi.Ff*2.ff*2.fi.ff.ni*2"}},
    {op<collect_groups>, {"GroupNorm_group_collect@fi*2.ni*2", "GroupNorm_group_collect.tcm@Fi*2.ni*2"}},
    {variadic_op<add_tile_sums>,
     {"InstanceNorm.SumAndSquares_TileReduce@fi*3", "InstanceNorm.SumAndSquares_TileReduce.tcm@Fi*3"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
