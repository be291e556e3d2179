// Normalizations of float16 blocked tensors with a statistic or a factor per channel: instance and group
// normalization (the Welford partial sums of each channel, the collection of a group's channels, the normalize op and
// the preparation of its gamma), batch normalization folded into a scale and a bias, and RMS normalization.
//
// Per-channel float16 factors (prepared gamma, batch-norm scales, RMS weights) come in the pair layout of a block
// row: elements 2c and 2c + 1 both hold channel c's factor, one for each column of a pair. The IEEE forms ("_sf")
// exchange IEEE floats, the others the vector unit's extended float words (statistics.h). Every batch is normalized,
// and tensors with leading padding are addressed through their own offsets.

#include <cmath>

#include "kernels/float16.h"
#include "ops/float16_reduce/statistics.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using Blocked16 = CroutonTensor<Float16>;
using Flat16 = FlatTensor<Float16>;

// The factor of channel c for a column of parity `column % 2`, in the pair layout, from `offset` on.
float paired(const Flat16& factors, size_t offset, Coord c, Coord column) {
  return factors.data()[offset + 2 * static_cast<size_t>(c) + static_cast<size_t>(column % 2)];
}

Float16 relu(Float16 value) { return float{value} < 0.0f ? Float16(0.0f) : value; }

// ---- Instance normalization

// Welford's running mean over the positions of each batch and channel, row by row, with one weight vector per
// position.
template <typename Words>
GraphStatus instance_partial_sums(Words32& partials, const Blocked16& x, const Words32& weight_tensor) {
  const LaneWeights weights(weight_tensor);
  const StatRows rows(partials);
  const size_t positions = size_t{x.dim(1)} * x.dim(2);
  if (!weights.holds_steps(positions) || !rows.holds_batched(x.dim(0), 2, x.dim(3))) return GraphStatus::ShapeMismatch;
  for (Coord b = 0; b < x.dim(0); ++b) {
    for (Coord c = 0; c < x.dim(3); ++c) {
      Moments<float> state = {0.0f, 0.0f};
      size_t k = 0;
      for (Coord h = 0; h < x.dim(1); ++h) {
        for (Coord w = 0; w < x.dim(2); ++w, ++k) {
          welford_add(state, float{x.at(b, h, w, c)}, weights.at<Words>(k, static_cast<size_t>(c) % kStatLanes));
        }
      }
      rows.batched(b, 0, c) = Words::store(state.mean);
      rows.batched(b, 1, c) = Words::store(state.m2);
    }
  }
  return GraphStatus::Ok;
}

// Each value twice, for the two columns of a pair.
GraphStatus prepare_paired_gamma(Flat16& out, const Flat16& gamma) {
  const auto fits = [&](size_t axis) { return out.dim(axis) >= gamma.dim(axis); };
  if (gamma.rank() != 4 || out.rank() != 4 || !fits(0) || !fits(1) || !fits(2) ||
      out.dim(3) < 2 * size_t{gamma.dim(3)}) {
    return GraphStatus::ShapeMismatch;
  }
  for (Coord b = 0; b < gamma.dim(0); ++b) {
    for (Coord h = 0; h < gamma.dim(1); ++h) {
      for (Coord w = 0; w < gamma.dim(2); ++w) {
        for (Coord d = 0; d < gamma.dim(3); ++d)
          out.at(b, h, w, 2 * d) = out.at(b, h, w, 2 * d + 1) = gamma.at(b, h, w, d);
      }
    }
  }
  return GraphStatus::Ok;
}

// y = (x * gamma - gamma * mean) * rstd + beta: the moments' first row holds gamma times the mean.
template <typename Words, bool kRelu>
GraphStatus instance_normalize(Blocked16& y, const Blocked16& x, const Words32& moments, const Flat16& gamma,
                               const FlatTensor<float>& beta) {
  const StatRows rows(moments);
  const size_t batches = x.dim(0), depth = x.dim(3);
  const auto per_batch = [&](const Tensor& t, size_t count) {
    return t.rank() == 4 && t.dim(0) >= batches && t.dim(1) >= 1 && t.dim(2) >= 1 && t.dim(3) >= count;
  };
  if (!same_dims(y, x) || !rows.holds_batched(batches, 2, depth) || !per_batch(gamma, 2 * depth) ||
      !per_batch(beta, depth)) {
    return GraphStatus::ShapeMismatch;
  }
  for (Coord b = 0; b < x.dim(0); ++b) {
    for (Coord c = 0; c < x.dim(3); ++c) {
      const float mean = Words::load(rows.batched(b, 0, c)), rstd = Words::load(rows.batched(b, 1, c));
      const float bias = beta.at(b, 0, 0, c);
      const size_t gamma_row = static_cast<size_t>(b) * gamma.dim(1) * gamma.dim(2) * gamma.dim(3);
      for (Coord h = 0; h < x.dim(1); ++h) {
        for (Coord w = 0; w < x.dim(2); ++w) {
          const float product = float{x.at(b, h, w, c)} * paired(gamma, gamma_row, c, w);
          const Float16 value((product - mean) * rstd + bias);
          y.at(b, h, w, c) = kRelu ? relu(value) : value;
        }
      }
    }
  }
  return GraphStatus::Ok;
}

// ---- Group normalization

// The Welford states of each group of G consecutive channels merged into one, in float with fused steps, and written
// as gamma times the group's mean and the group's reciprocal deviation for every channel of the group. A trailing
// partial group is left as it was.
template <typename Words, RsqrtPolicy kPolicy>
GraphStatus collect_groups(Words32& out, const FlatTensor<float>& m2_weights, const FlatTensor<float>& mean_weights,
                           const Tensor& variance_scale, const FlatTensor<float>& epsilon_tensor,
                           const FlatTensor<float>& gamma, const Tensor& group_tensor, const Words32& partials) {
  constexpr bool kIeee = std::is_same_v<Words, IeeeWords>;
  const char* source = kIeee ? "fp16_groupnorm" : "fp16_groupnorm_compat";
  const int line = kIeee ? 41 : 43;
  const auto group_size = static_cast<uint32_t>(std::max(0.0f, scalar<float>(group_tensor)));
  if (group_size == 0) return GraphStatus::BadParameter;
  const size_t depth = out.dim(3), handled = depth - depth % group_size;
  if (log_enabled(VELKOR_LOG_DEBUG)) {
    KIVRA_DEBUG(source, line, "GroupNorm_group_collect (fp16), depths per group: %u\n", group_size);
    KIVRA_DEBUG(source, line + 1, "GroupNorm_group_collect (fp16), in dims: %zu,%zu,%zu,%zu\n", size_t{partials.dim(0)},
                size_t{partials.dim(1)}, size_t{partials.dim(2)}, size_t{partials.dim(3)});
    KIVRA_DEBUG(source, line + 2, "GroupNorm_group_collect (fp16), out dims: %zu,%zu,%zu,%zu\n", size_t{out.dim(0)},
                size_t{out.dim(1)}, size_t{out.dim(2)}, size_t{out.dim(3)});
    KIVRA_DEBUG(source, line + 3, "GroupNorm_group_collect (fp16), full_stores: %u, leftovers: %u\n", group_size / 32,
                group_size % 32);
  }
  const StatRows in(partials);
  const StatRows rows(out);
  const size_t batches = partials.dim(0);
  if (!in.holds_batched(batches, 2, handled) || !rows.holds_batched(batches, 2, handled) ||
      gamma.element_count() < handled || epsilon_tensor.element_count() == 0 ||
      (handled != 0 && (m2_weights.element_count() < group_size || mean_weights.element_count() < group_size))) {
    return GraphStatus::ShapeMismatch;
  }
  const float t = scalar<float>(variance_scale), epsilon = epsilon_tensor.data()[0];
  for (size_t b = 0; b < batches; ++b) {
    for (size_t first = 0; first < handled; first += group_size) {
      float mean = IeeeWords::load(in.batched(b, 0, first)), m2 = IeeeWords::load(in.batched(b, 1, first));
      for (size_t k = 1; k < group_size; ++k) {
        const float delta = IeeeWords::load(in.batched(b, 0, first + k)) - mean;
        mean = std::fma(delta, mean_weights.data()[k], mean);
        m2 = m2 + std::fma(delta * delta, m2_weights.data()[k], IeeeWords::load(in.batched(b, 1, first + k)));
      }
      const float rstd = reciprocal_std(std::fma(m2, t, epsilon), kPolicy);
      for (size_t c = first; c < first + group_size; ++c) {
        rows.batched(b, 0, c) = Words::store(gamma.data()[c] * mean);
        rows.batched(b, 1, c) = Words::store(rstd);
      }
    }
  }
  return GraphStatus::Ok;
}

// ---- Batch normalization

enum class Factors : bool { kPerChannel, kScalar };

template <Factors kFactors, bool kRelu>
GraphStatus batch_norm(Blocked16& y, const Blocked16& x, const Flat16& scale, const FlatTensor<float>& bias) {
  const size_t depth = x.dim(3);
  const size_t scales = kFactors == Factors::kScalar ? 1 : 2 * depth, biases = kFactors == Factors::kScalar ? 1 : depth;
  if (!same_dims(y, x) || scale.element_count() < scales || bias.element_count() < biases) {
    return GraphStatus::ShapeMismatch;
  }
  if (log_enabled(VELKOR_LOG_DEBUG)) {
    const BlockGrid grid(x);
    const Index4 blocks = grid.counts();
    KIVRA_DEBUG("fp16_batchnorm", 91, "batchnorm in.tile_strides: [%zu,%zu,%zu,%zu]\n",
                static_cast<size_t>(blocks.height * blocks.width * blocks.depth),
                static_cast<size_t>(blocks.width * blocks.depth), static_cast<size_t>(blocks.depth), size_t{1});
  }
  if (depth == 0) return GraphStatus::Ok;
  for (Coord b = 0; b < x.dim(0); ++b) {
    for (Coord h = 0; h < x.dim(1); ++h) {
      for (Coord w = 0; w < x.dim(2); ++w) {
        for (Coord c = 0; c < x.dim(3); ++c) {
          const float factor = kFactors == Factors::kScalar ? float{scale.data()[0]} : paired(scale, 0, c, w);
          const float offset = kFactors == Factors::kScalar ? bias.data()[0] : bias.data()[c];
          const Float16 value(float{x.at(b, h, w, c)} * factor + offset);
          y.at(b, h, w, c) = kRelu ? relu(value) : value;
        }
      }
    }
  }
  return GraphStatus::Ok;
}

// ---- RMS normalization

// Lane j of a column sums x^2 / D over channels j, j + 32, ...; five rotations by 1, 2, 4, 8 and 16 lanes give every
// lane a total (each in its own order of additions), and each channel is scaled by its own lane's.
template <bool kVtcm>
GraphStatus rms_norm(Blocked16& y, const Blocked16& x, const Flat16& weight, const Tensor& epsilon_tensor) {
  const size_t depth = x.dim(3);
  const int chunks = static_cast<int>((depth + kStatLanes - 1) / kStatLanes);
  if (log_enabled(VELKOR_LOG_DEBUG)) {
    KIVRA_DEBUG("fp16_rms_norm", 63, "%s, dims=%zdx%zdx%zdx%zd\n",
                kVtcm ? "GraphStatus rmsnorm_fp16(IOType &, const IOType &, const WType &, const Tensor &) [IOType = "
                        "ConcreteTensor<Tdefs::F16Crouton_TCM>, WType = ConcreteTensor<Tdefs::PlainFloat16_TCM>]"
                      : "GraphStatus rmsnorm_fp16(IOType &, const IOType &, const WType &, const Tensor &) [IOType = "
                        "ConcreteTensor<Tdefs::F16Crouton>, WType = ConcreteTensor<Tdefs::PlainFloat16>]",
                static_cast<ptrdiff_t>(x.dim(0)), static_cast<ptrdiff_t>(x.dim(1)), static_cast<ptrdiff_t>(x.dim(2)),
                static_cast<ptrdiff_t>(depth));
    KIVRA_DEBUG("fp16_rms_norm", 73, "normalization_depths: %d\n", chunks);
  }
  if (!same_dims(y, x) || weight.element_count() < 2 * depth) return GraphStatus::ShapeMismatch;
  // Without channels there is nothing to normalize, however many pixels the other sizes claim.
  if (depth == 0) return GraphStatus::Ok;
  const float epsilon = scalar<float>(epsilon_tensor);
  const float r = 1.0f / static_cast<float>(static_cast<uint32_t>(depth));
  for (Coord b = 0; b < x.dim(0); ++b) {
    for (Coord h = 0; h < x.dim(1); ++h) {
      for (Coord w = 0; w < x.dim(2); ++w) {
        std::array<float, kStatLanes> lanes = {};
        for (Coord c = 0; c < static_cast<Coord>(depth); ++c) {
          const float value = x.at(b, h, w, c);
          lanes[static_cast<size_t>(c) % kStatLanes] += value * value * r;
        }
        for (size_t shift = 1; shift < kStatLanes; shift *= 2) {
          std::array<float, kStatLanes> rotated;
          for (size_t j = 0; j < kStatLanes; ++j) rotated[j] = lanes[(j + shift) % kStatLanes];
          for (size_t j = 0; j < kStatLanes; ++j) lanes[j] += rotated[j];
        }
        for (Coord c = 0; c < static_cast<Coord>(depth); ++c) {
          const float rstd = reciprocal_std(lanes[static_cast<size_t>(c) % kStatLanes] + epsilon, kWelfordFinish);
          const float product = float{x.at(b, h, w, c)} * float{weight.data()[2 * c + w % 2]};
          y.at(b, h, w, c) = Float16(product * rstd);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

using op_flags::kVector;
constexpr Factors kPerChannel = Factors::kPerChannel;

constexpr OpVariant kVariants[] = {
    {op<instance_partial_sums<IeeeWords>>,
     {"InstanceNorm.fp16.compute_welford_partial_sums_sf@ff.ce.ff",
      "InstanceNorm.fp16.compute_welford_partial_sums_sf.tcm@Ff.Ce.Ff"},
     kVector,
     {"InstanceNorm.fp16.compute_welford_partial_sums_sf{,.tcm}@{f,F}f.{c,C}e.{f,F}f"}},
    {op<instance_partial_sums<ExtendedWords>>,
     {"InstanceNorm.fp16.compute_welford_partial_sums@ff.ce.ff",
      "InstanceNorm.fp16.compute_welford_partial_sums.tcm@Ff.Ce.Ff"},
     kVector,
     {"InstanceNorm.fp16.compute_welford_partial_sums{,.tcm}@{f,F}f.{c,C}e.{f,F}f"}},
    {op<prepare_paired_gamma>, {"preprocess_gamma.fp16@fe*2"}, kVector},
    {op<instance_normalize<IeeeWords, false>>,
     {"InstanceNorm_sf.fp16@ce*2.ff.fe.ff", "InstanceNorm_sf.fp16.tcm@Ce*2.Ff.Fe.Ff"},
     kVector},
    {op<instance_normalize<IeeeWords, true>>, {"InstanceNorm_sf.fp16.tcm.relu@Ce*2.Ff.Fe.Ff"}, kVector},
    {op<instance_normalize<ExtendedWords, false>>,
     {"InstanceNorm.fp16@ce*2.ff.fe.ff", "InstanceNorm.fp16.tcm@Ce*2.Ff.Fe.Ff"},
     kVector},
    {op<collect_groups<IeeeWords, kGroupCollect>>,
     {"va_parallel_welford_reduce_grouped_moments_sf@ff*3.t.ff*2.ni.ff"},
     kVector},
    {op<collect_groups<ExtendedWords, kGroupCollectCompat>>,
     {"va_parallel_welford_reduce_grouped_moments@ff*3.t.ff*2.ni.ff"},
     kVector},
    {op<batch_norm<kPerChannel, false>>, {"Batchnorm.fp16.tcm@Ce*2.Fe.Ff"}, kVector},
    {op<batch_norm<kPerChannel, true>>, {"Batchnorm.fp16.relu.tcm@Ce*2.Fe.Ff"}, kVector},
    {op<batch_norm<Factors::kScalar, false>>, {"Batchnorm.fp16.scalar.tcm@Ce*2.fe.ff"}, kVector},
    {op<rms_norm<true>>, {"rmsnorm_fp16.tcm@Ce*2.Fe.t"}, kVector},
    {op<rms_norm<false>>, {"rmsnorm_fp16@ce*2.fe.t"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
