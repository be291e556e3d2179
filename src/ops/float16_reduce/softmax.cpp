// Softmax, log-softmax and masked softmax along the channels of float16 tensors: Softmax, LogSoftmax and
// MaskedSoftmax.fp16.crouton.
//
// Each line is taken in passes: its largest value M; the differences x - M, rounded to float16 as the vector unit's
// half-precision steps round them, scaled and raised to a power of two in float; their sum; and, for the softmax, the
// stored float16 powers read back and multiplied by the reciprocal of the sum.
// - Flat rows raise 2 to y = (x - M) beta / ln 2 by a cubic on y's significand at most a half and repeated squaring,
//   and divide once. Each 64-element vector adds its even and odd lanes into one 32-lane sum, folded at the end.
// - Blocked tensors of more than four channels go through the vector kernel pixel by pixel; of at most four, and the
//   masked form, raise 2 to -|y| from the bits of y, and take the reciprocal as the inverse square root of the
//   square. Where the columns pair up and vectors are narrow, a large tensor looks each power up by the bits of its
//   float16 distance, in a table made from the same steps. A negative beta therefore gives e^(beta (x - M)) in flat
//   rows and e^(-|beta (x - M)|) in blocks.
// - The log-softmax takes its maximum from the lowest finite value, so -infinity never becomes it, and subtracts the
//   polynomial logarithm of the sum from each scaled difference.
// - A channel whose mask word is anything but +0 takes no part and gives 0; a line with no channel left gives zeros.
// - Every power takes a NaN as IEEE arithmetic does, so a NaN in a line makes its sum, and every element, NaN.
//
// Blocked tensors whose channels do not start a block go pixel by pixel, element by element or through blocks on the
// stack.

#include <bit>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "kernels/float16.h"
#include "kernels/float_math.h"
#include "kernels/lanes32.h"
#include "kernels/simd.h"
#include "kernels/softmax/block_powers.h"
#include "kernels/softmax/crouton_softmax.h"
#include "ops/float16_reduce/pixels.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using Flat16 = FlatTensor<Float16>;
using Blocked16 = CroutonTensor<Float16>;

constexpr float kPlusInfinity = std::numeric_limits<float>::infinity();
constexpr float kMinusInfinity = -kPlusInfinity;
constexpr float kLowestFloat16 = -65504.0f;
constexpr float kLn2 = std::bit_cast<float>(0x3F317218u);
constexpr float kLog2e = std::bit_cast<float>(0x3FB8AA3Bu);

float widen(uint16_t bits) { return float{Float16::from_bits(bits)}; }
float half_difference(float x, float largest) { return float{Float16(x - largest)}; }

// ---- Flat rows

// 2^y: y's exponent is cut to that of 0.5 at most, the cubic gives 2^r, and each halving cut off squares it once,
// six times at most. A NaN gives itself and the infinities +infinity and 0, whose bits would be read as a number.
float power_of_two_by_squaring(float y) {
  constexpr float c3 = std::bit_cast<float>(0x3D3F7E6Eu);
  constexpr float c2 = std::bit_cast<float>(0x3E733465u);
  constexpr float c1 = std::bit_cast<float>(0x3F315EA3u);
  if (y != y || y == kPlusInfinity) return y;
  if (y == kMinusInfinity) return 0.0f;
  const auto bits = std::bit_cast<uint32_t>(y);
  const uint32_t exponent = bits >> 23 & 0xFF;
  const uint32_t kept = std::min<uint32_t>(exponent, 126);
  const float r = std::bit_cast<float>((bits & 0x807FFFFFu) | kept << 23);
  float p = ((c3 * r + c2) * r + c1) * r + 1.0f;
  for (uint32_t halvings = std::min<uint32_t>(exponent - kept, 6); halvings > 0; --halvings) p = p * p;
  return p;
}

float largest_of(const Float16* row, size_t count, float start) {
  float largest = start;
  for (size_t i = 0; i < count; ++i) {
    if (float{row[i]} > largest) largest = row[i];
  }
  return largest;
}

// Element i goes to lane (i mod 64) / 2, the even element of a pair before the odd one.
class PairSums {
 public:
  void add(size_t i, float value) { lanes_[i % 64 / 2] += value; }
  float total() { return lanes_.fold_sum(); }

 private:
  simd::Lanes32<float> lanes_;
};

void softmax_row(Float16* out, const Float16* in, size_t count, float beta) {
  const float k = beta / kLn2;
  const float largest = largest_of(in, count, kMinusInfinity);
  PairSums sums;
  for (size_t i = 0; i < count; ++i) {
    const float power = power_of_two_by_squaring(half_difference(in[i], largest) * k);
    sums.add(i, power);
    out[i] = Float16(power);
  }
  const float reciprocal = 1.0f / sums.total();
  for (size_t i = 0; i < count; ++i) out[i] = Float16(float{out[i]} * reciprocal);
}

void log_softmax_row(Float16* out, const Float16* in, size_t count, float beta) {
  const float largest = largest_of(in, count, kLowestFloat16);
  PairSums sums;
  for (size_t i = 0; i < count; ++i) sums.add(i, exp_from_bits(half_difference(in[i], largest) * beta) + 0.0f);
  const float log_sum = log_polynomial(sums.total());
  for (size_t i = 0; i < count; ++i) out[i] = Float16(half_difference(in[i], largest) * beta - log_sum);
}

const char* flat_signature(bool log) {
  return log ? "GraphStatus logsoftmax_fp_impl(OutTtype &, const InTtype &, const Tensor &) [OutTtype = "
               "ConcreteTensor<Tdefs::PlainFloat16>, InTtype = ConcreteTensor<Tdefs::PlainFloat16>]"
             : "GraphStatus softmax_fp_impl(OutTtype &, const InTtype &, const Tensor &) [OutTtype = "
               "ConcreteTensor<Tdefs::PlainFloat16>, InTtype = ConcreteTensor<Tdefs::PlainFloat16>]";
}

template <bool kLog>
GraphStatus softmax_flat(Flat16& out, const Flat16& in, const Tensor& beta_tensor) {
  if (kLog) {
    KIVRA_DEBUG("fp16_logsoftmax", 131, "fast logsoftmax (%s)\n", flat_signature(true));
  } else {
    KIVRA_DEBUG("fp16_softmax", 222, "fast softmax (%s)\n", flat_signature(false));
  }
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const float beta = scalar<float>(beta_tensor);
  const size_t depth = in.dim(kDepth);
  const size_t rows = depth == 0 ? 0 : in.element_count() / depth;
  for (size_t row = 0; row < rows; ++row) {
    (kLog ? log_softmax_row : softmax_row)(out.data() + row * depth, in.data() + row * depth, depth, beta);
  }
  return GraphStatus::Ok;
}

// ---- Blocked pixels

// 1 / s as the inverse square root of s^2, from its bits and one Newton step.
float reciprocal_by_square(float sum) {
  const float square = sum * sum;
  const float estimate = std::bit_cast<float>(0x5F3759DFu - (std::bit_cast<uint32_t>(square) >> 1));
  return estimate * (1.5f - 0.5f * square * estimate * estimate);
}

size_t chunks_of(size_t depth) { return (depth + kChunkChannels - 1) / kChunkChannels; }

// At most four channels: the powers are not rounded before they are scaled.
template <typename Channels>
void softmax_short_pixel(Channels out, Channels in, size_t depth, float k) {
  std::array<float, 4> values, powers = {};
  float largest = kMinusInfinity;
  for (size_t c = 0; c < 4; ++c) {
    values[c] = c < depth ? widen(in[c]) : kMinusInfinity;
    if (values[c] > largest) largest = values[c];
  }
  for (size_t c = 0; c < depth; ++c) {
    powers[c] = block_powers::inverse_power_of_two(half_difference(values[c], largest) * k);
  }
  const float reciprocal = reciprocal_by_square((powers[0] + powers[2]) + (powers[1] + powers[3]));
  for (size_t c = 0; c < kChunkChannels && out.holds(c); ++c) {
    out[c] = c < depth ? Float16(powers[c] * reciprocal).bits() : 0;
  }
}

// The kernel's steps for both columns of a pair at once, where the depth fills whole blocks and the columns pair up
// as the tensor's do: every lane adds in the same order, so the bits are the kernel's.
namespace pair_steps {

using block_powers::Floats;
using block_powers::kFloats;
using block_powers::kLanes;
constexpr size_t kVectors = 64 / kLanes;

const Float16* halves(const uint16_t* words) { return reinterpret_cast<const Float16*>(words); }

// The deepest pixels that go through these steps, in chunks of 32 channels.
constexpr size_t kMostPairedChunks = 64;

// The largest lane of each column, in every pair of lanes. No lane holds a NaN, and which of two zeros is kept
// changes no power, so the lanes may be taken in any order.
Floats largest_of_columns(Floats v) {
  static_assert(kLanes >= 4 && kLanes <= 16);
  v = simd::larger_or_second(simd::Shuffle1032(v), v);
  if constexpr (kLanes >= 8) v = simd::larger_or_second(simd::SwapAdjacentBlocks(v), v);
  if constexpr (kLanes >= 16) v = simd::larger_or_second(simd::ConcatLowerUpper(kFloats, v, v), v);
  return v;
}

// The largest value of both columns of a pair, the float16 bits of their powers as they are stored (chunk by chunk,
// 64 to a chunk), and the 64 lane sums of those powers. `values` holds the widened values, so that each is widened
// once, and then what the computed powers need between their passes.
void weigh_pair(const uint16_t* const* in_chunks, size_t chunks, float k, const float* table, float* values,
                uint16_t* stored, float* lane_sums) {
  if constexpr (!block_powers::kLooksUpPowers) table = nullptr;
  std::array<Floats, kVectors> largest;
  largest.fill(simd::splat<float>(kMinusInfinity));
  for (size_t g = 0; g < chunks; ++g) {
    for (size_t i = 0; i < kVectors; ++i) {
      const Floats v = simd::load_as<float>(halves(in_chunks[g]) + i * kLanes);
      simd::Store(v, kFloats, values + g * 64 + i * kLanes);
      largest[i] = simd::larger_or_second(v, largest[i]);
    }
  }
  // A vector has an even number of lanes, so its lanes keep their columns.
  for (size_t i = 1; i < kVectors; ++i) largest[0] = simd::larger_or_second(largest[i], largest[0]);
  const Floats maximum = largest_of_columns(largest[0]), scale = simd::splat<float>(k);
  const simd::HalfWordTag half_words;
  // Converted in a register and then stored: a conversion straight into memory takes twice as long on some cores.
  const auto store_power = [&](Floats power, size_t at) {
    simd::HalfWords codes = simd::narrow_to_float16(power);
    simd::keep_in_register(codes);
    simd::Store(codes, half_words, stored + at);
  };

  // Each lane adds its chunks in order, one vector of lanes at a time. The powers take two passes, so that the chain
  // of steps behind each vector is short enough for many vectors, or lookups, to be under way at once.
  if (table == nullptr) {
    for (size_t g = 0; g < chunks; ++g) {
      for (size_t i = 0; i < kVectors; ++i) {
        float* const at = values + g * 64 + i * kLanes;
        const Floats distances = simd::round_to_float16(simd::Load(kFloats, at) - maximum);
        simd::Store(simd::bit_cast<float>(block_powers::linear_power_of_two(distances * scale)), kFloats, at);
      }
    }
    for (size_t i = 0; i < kVectors; ++i) {
      Floats sum = simd::Zero(kFloats);
      for (size_t g = 0; g < chunks; ++g) {
        const size_t at = g * 64 + i * kLanes;
        const Floats power = simd::bend_power_of_two(simd::bit_cast<int32_t>(simd::Load(kFloats, values + at)));
        store_power(power, at);
        sum = sum + power;
      }
      simd::Store(sum, kFloats, lane_sums + i * kLanes);
    }
    return;
  }
  // The table's indices go where their powers will be stored.
  for (size_t g = 0; g < chunks; ++g) {
    for (size_t i = 0; i < kVectors; ++i) {
      const size_t at = g * 64 + i * kLanes;
      const auto distances = simd::narrow_to_float16(simd::Load(kFloats, values + at) - maximum);
      simd::Store(block_powers::magnitudes_of(distances), half_words, stored + at);
    }
  }
  for (size_t i = 0; i < kVectors; ++i) {
    Floats sum = simd::Zero(kFloats);
    for (size_t g = 0; g < chunks; ++g) {
      const size_t at = g * 64 + i * kLanes;
      const Floats power = block_powers::powers_at(stored + at, table);
      store_power(power, at);
      sum = sum + power;
    }
    simd::Store(sum, kFloats, lane_sums + i * kLanes);
  }
}

// Pixel pairs go through the steps a few at a time, as many as a vector holds columns of pairs, so that the chains of
// additions that total each column's lane sums run side by side in one vector; deep pixels go fewer at a time, as
// their stored powers fill the room for them.
constexpr size_t kPairsAtOnce = kLanes / 2;

size_t pairs_at_once(size_t chunks) { return std::clamp<size_t>(kMostPairedChunks / chunks, 1, kPairsAtOnce); }

// A 64-bit word holds one channel's lane sums of both columns of a pair. Row p starts with kPairsAtOnce channels'
// words of pair p; the turn transposes the rows, so that row c holds channel c's words of every pair.
using ChannelWords = simd::Vector<uint64_t>;
using ChannelRows = std::array<ChannelWords, kPairsAtOnce>;

constexpr simd::Tag<uint64_t> kWords;

// a keeps its even words (blocks, halves) and takes b's even ones after each; b takes the odd ones of both.
void trade_words(ChannelWords& a, ChannelWords& b) {
  const ChannelWords lower = simd::InterleaveLower(kWords, a, b);
  b = simd::InterleaveUpper(kWords, a, b);
  a = lower;
}

// The same for the 128-bit blocks of a vector: only 512-bit vectors take it.
[[maybe_unused]] void trade_blocks(ChannelWords& a, ChannelWords& b) {
  const ChannelWords lower = simd::OddEvenBlocks(simd::SwapAdjacentBlocks(b), a);
  b = simd::OddEvenBlocks(b, simd::SwapAdjacentBlocks(a));
  a = lower;
}

void trade_halves(ChannelWords& a, ChannelWords& b) {
  const ChannelWords lower = simd::ConcatLowerLower(kWords, b, a);
  b = simd::ConcatUpperUpper(kWords, b, a);
  a = lower;
}

void turn(ChannelRows& rows) {
  static_assert(kPairsAtOnce == 2 || kPairsAtOnce == 4 || kPairsAtOnce == 8);
  for (size_t r = 0; r < kPairsAtOnce; r += 2) trade_words(rows[r], rows[r + 1]);
  if constexpr (kPairsAtOnce == 4) {
    for (size_t r = 0; r < 2; ++r) trade_halves(rows[r], rows[r + 2]);
  } else if constexpr (kPairsAtOnce == 8) {
    for (const size_t r : {0, 1, 4, 5}) trade_blocks(rows[r], rows[r + 2]);
    for (size_t r = 0; r < 4; ++r) trade_halves(rows[r], rows[r + 4]);
  }
}

// reciprocal_by_square in every lane.
Floats reciprocals_by_square(Floats sums) {
  const Floats square = sums * sums;
  const Floats estimate =
      simd::bit_cast<float>(simd::splat<uint32_t>(0x5F3759DFu) - simd::ShiftRight<1>(simd::bit_cast<uint32_t>(square)));
  return estimate * (simd::splat<float>(1.5f) - simd::splat<float>(0.5f) * square * estimate * estimate);
}

struct PairRun {
  std::array<const uint16_t* const*, kPairsAtOnce> in_chunks;
  std::array<uint16_t* const*, kPairsAtOnce> out_chunks;
  size_t pairs = 0;
};

void softmax_pairs(const PairRun& run, size_t chunks, float k, const float* table) {
  alignas(HWY_MAX_BYTES) float lane_sums[kPairsAtOnce][64];
  alignas(HWY_MAX_BYTES) float values[kMostPairedChunks * 64];
  alignas(HWY_MAX_BYTES) uint16_t stored[kMostPairedChunks * 64];
  const size_t stride = chunks * 64;
  for (size_t p = 0; p < run.pairs; ++p) {
    weigh_pair(run.in_chunks[p], chunks, k, table, values + p * stride, stored + p * stride, lane_sums[p]);
  }
  // Channel by channel, as the kernel adds its 32 sums; the columns' chains side by side, in the lanes of one vector.
  Floats totals = simd::Zero(kFloats);
  for (size_t i = 0; i < kVectors; ++i) {
    ChannelRows rows;
    for (size_t p = 0; p < kPairsAtOnce; ++p) {
      rows[p] = simd::bit_cast<uint64_t>(p < run.pairs ? simd::Load(kFloats, lane_sums[p] + i * kLanes)
                                                       : simd::Zero(kFloats));
    }
    turn(rows);
    for (const ChannelWords& channel : rows) totals = totals + simd::bit_cast<float>(channel);
  }
  alignas(HWY_MAX_BYTES) float reciprocals[kLanes];
  simd::Store(reciprocals_by_square(totals), kFloats, reciprocals);
  for (size_t p = 0; p < run.pairs; ++p) {
    const Floats reciprocal = simd::alternate<float>(reciprocals[2 * p], reciprocals[2 * p + 1]);
    for (size_t g = 0; g < chunks; ++g) {
      auto* out = reinterpret_cast<Float16*>(run.out_chunks[p][g]);
      const Float16* powers = halves(stored + p * stride + g * 64);
      for (size_t i = 0; i < kVectors; ++i) {
        simd::store_as(simd::load_as<float>(powers + i * kLanes) * reciprocal, out + i * kLanes);
      }
    }
  }
}

}  // namespace pair_steps

bool by_pairs(const Tensor& t) { return t.pad(kWidth) % 2 == 0 && t.dim(kDepth) % kChunkChannels == 0; }

using pair_steps::kMostPairedChunks;

void softmax_by_pairs(Blocked16& out, const Blocked16& in, float k, const float* table) {
  using pair_steps::kPairsAtOnce;
  const size_t chunks = in.dim(kDepth) / kChunkChannels, pairs_at_once = pair_steps::pairs_at_once(chunks);
  std::array<std::array<uint16_t*, kMostPairedChunks>, kPairsAtOnce> to;
  std::array<std::array<const uint16_t*, kMostPairedChunks>, kPairsAtOnce> from;
  pair_steps::PairRun run;
  for (size_t p = 0; p < kPairsAtOnce; ++p) {
    run.out_chunks[p] = to[p].data();
    run.in_chunks[p] = from[p].data();
  }
  for (Coord b = 0; b < in.dim(kBatch); ++b) {
    const auto out_image = image_of<kCrouton16>(out, b), in_image = image_of<kCrouton16>(in, b);
    for (size_t y = 0; y < in.dim(kHeight); ++y) {
      for (size_t x = 0; x < in.dim(kWidth); x += 2) {
        const auto target = out_image.pixel(y, x), source = in_image.pixel(y, x);
        for (size_t g = 0; g < chunks; ++g) {
          to[run.pairs][g] = target.chunk(g);
          from[run.pairs][g] = source.chunk(g);
        }
        if (++run.pairs == pairs_at_once) {
          pair_steps::softmax_pairs(run, chunks, k, table);
          run.pairs = 0;
        }
      }
    }
  }
  if (run.pairs != 0) pair_steps::softmax_pairs(run, chunks, k, table);
}

// Channels that do not start a block go through the kernel one pixel at a time, from and to blocks of the stack.
constexpr size_t kMostStagedChunks = 64;

GraphStatus softmax_staged(Blocked16& out, const Blocked16& in, float k) {
  const size_t depth = in.dim(kDepth), chunks = chunks_of(depth);
  if (chunks > kMostStagedChunks) return GraphStatus::Unsupported;
  alignas(64) std::array<uint16_t, 64 * kMostStagedChunks> from, to;
  std::array<void*, kMostStagedChunks> from_blocks, to_blocks;
  for (size_t g = 0; g < chunks; ++g) {
    from_blocks[g] = from.data() + 64 * g;
    to_blocks[g] = to.data() + 64 * g;
  }
  from.fill(0);
  for (Coord b = 0; b < in.dim(kBatch); ++b) {
    for (Coord h = 0; h < in.dim(kHeight); ++h) {
      for (Coord w = 0; w < in.dim(kWidth); ++w) {
        const ElementChannels source(in, b, h, w), target(out, b, h, w);
        for (size_t c = 0; c < depth; ++c) from[64 * (c / kChunkChannels) + 2 * (c % kChunkChannels)] = source[c];
        softmax_hf_crouton({to_blocks.data(), 0}, {from_blocks.data(), 0}, depth, k);
        for (size_t c = 0; c < depth; ++c) target[c] = to[64 * (c / kChunkChannels) + 2 * (c % kChunkChannels)];
      }
    }
  }
  return GraphStatus::Ok;
}

const char* blocked_signature() {
  return "GraphStatus softmax_fp_crouton_impl(OutTtype &, const InTtype &, const Tensor &) [OutTtype = "
         "ConcreteTensor<Tdefs::F16Crouton>, InTtype = ConcreteTensor<Tdefs::F16Crouton>]";
}

// Tensors of this many elements or more look their powers up where vectors are narrow; smaller ones compute them.
constexpr size_t kTableElements = size_t{1} << 17;

// Most softmaxes take a beta of 1, so every op with that beta shares one table, made by the first that is compiled:
// an op that is run after another then finds the table in the caches. Other betas each make one of their own.
constexpr float kCommonK = kLog2e;

const float* common_power_table() {
  static const std::vector<float> table = [] {
    std::vector<float> area(block_powers::kPowerTableItems);
    block_powers::power_table(area, kCommonK);
    return area;
  }();
  return table.data();
}

struct PowerPlan {
  WorkArea<float> table;
  const float* common = nullptr;

  const float* table_for(float k) const {
    if (table.parts() == 0) return nullptr;
    if (std::bit_cast<uint32_t>(k) == std::bit_cast<uint32_t>(kCommonK)) return common;
    return block_powers::power_table(table.part(OsS{}), k);
  }
};

PowerPlan plan_powers(Tensor&, const Tensor& in, const Tensor&) {
  if (!block_powers::kLooksUpPowers || in.element_count() < kTableElements) return {};
  return {WorkArea<float>(block_powers::kPowerTableItems), common_power_table()};
}

GraphStatus softmax_blocked(const PowerPlan& plan, Blocked16& out, const Blocked16& in, const Tensor& beta_tensor) {
  KIVRA_DEBUG("fp16_softmax", 599, "crouton softmax (%s)\n", blocked_signature());
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const float k = scalar<float>(beta_tensor) * kLog2e;
  const size_t depth = in.dim(kDepth);
  if (in.element_count() == 0) return GraphStatus::Ok;  // no block to clear
  if (depth <= 4) {
    KIVRA_DEBUG("fp16_softmax", 242, "fast d<=4 softmax (%s)\n", blocked_signature());
    for_each_pixel_of([&](auto to, auto from) { softmax_short_pixel(to, from, depth, k); }, out, in);
    return GraphStatus::Ok;
  }
  if (by_pairs(in) && by_pairs(out) && depth <= kMostPairedChunks * kChunkChannels) {
    softmax_by_pairs(out, in, k, plan.table_for(k));
    return GraphStatus::Ok;
  }
  if (!has_images(out, in)) return softmax_staged(out, in, k);
  for_each_blocked_pixel(
      [&](ChannelsOf to, ChannelsOf from) { softmax_hf_crouton(to.pixel(), from.pixel(), depth, k); }, out, in);
  return GraphStatus::Ok;
}

// The second version clears an excluded power by its bits, the first by a product with zero; they differ only where
// a power is not finite, as only the power of a NaN is: the product keeps it, so that in the first version an excluded
// NaN makes its line NaN, and in the second it takes no part.
template <int kVersion, typename Channels>
void masked_softmax_pixel(Channels out, Channels in, Channels mask, size_t depth, float k) {
  const auto excluded = [&](size_t c) { return mask[c] != 0; };
  float largest = kMinusInfinity;
  for (size_t c = 0; c < depth; ++c) {
    const float value = excluded(c) ? kMinusInfinity : widen(in[c]);
    if (value > largest) largest = value;
  }
  simd::Lanes32<float> sums;
  for (size_t c = 0; c < depth; ++c) {
    float power = block_powers::inverse_power_of_two(half_difference(widen(in[c]), largest) * k);
    if constexpr (kVersion == 0) {
      power = (power + 0.0f) * (excluded(c) ? 0.0f : 1.0f);
    } else {
      power = std::bit_cast<float>(std::bit_cast<uint32_t>(power) & (excluded(c) ? 0u : ~0u)) + 0.0f;
    }
    sums[c % kChunkChannels] += power;
    out[c] = Float16(power).bits();
  }
  for (size_t c = depth; c < std::max<size_t>(chunks_of(depth), 1) * kChunkChannels && out.holds(c); ++c) out[c] = 0;
  const float reciprocal = reciprocal_by_square(sums.fold_sum());
  for (size_t c = 0; c < depth; ++c) out[c] = Float16(widen(out[c]) * reciprocal).bits();
}

template <int kVersion>
GraphStatus masked_softmax(Blocked16& out, const Blocked16& in, const Blocked16& mask, const Tensor& beta_tensor) {
  KIVRA_DEBUG("fp16_masked_softmax", 217, "crouton fp16 maskedsoftmax (%s)\n",
              kVersion == 0 ? "GraphStatus masked_softmax_fp_crouton_impl(OutTtype &, const InTtype &, const "
                              "MaskTtype &, const Tensor &) [VERSION = 0]"
                            : "GraphStatus masked_softmax_fp_crouton_impl(OutTtype &, const InTtype &, const "
                              "MaskTtype &, const Tensor &) [VERSION = 1]");
  if (!same_dims(out, in) || !same_dims(mask, in)) return GraphStatus::ShapeMismatch;
  const float k = scalar<float>(beta_tensor) * kLog2e;
  const size_t depth = in.dim(kDepth);
  if (in.element_count() == 0) return GraphStatus::Ok;  // no block to clear
  for_each_pixel_of([&](auto to, auto from, auto kept) { masked_softmax_pixel<kVersion>(to, from, kept, depth, k); },
                    out, in, mask);
  return GraphStatus::Ok;
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<softmax_flat<false>>, {"Softmax@{f,F}e*2.t", "Softmax.const@fe*2.t"}, kVector},
    {compiled_op<softmax_blocked, plan_powers>, {"Softmax@{c,C}e*2.t"}, kVector},
    {op<softmax_flat<true>>, {"LogSoftmax@{f,F}e*2.t"}, kVector},
    {op<masked_softmax<0>>, {"MaskedSoftmax.fp16.crouton@{c,C}e*3.t"}, kVector},
    {op<masked_softmax<1>>, {"MaskedSoftmax.fp16.crouton^010@{c,C}e*3.t"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
