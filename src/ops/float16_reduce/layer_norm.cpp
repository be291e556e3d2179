// Layer normalization of float16 blocked tensors, y = (x - mean) * gamma * rstd + beta, as chains of small ops:
// - over the depth of each position: moments per slice of channels (merged by the layer-norm reduce), or one-shot
//   moments, then the normalize op; and the gamma preparation for it;
// - over height, width and depth at once, with a gamma and beta of the full shape;
// - and, for depths of 4, 8 and 16, one op that does all of it.
//
// Statistics of a position's channels are kept lane by lane, lane j holding channels j, j + 32, ...: each lane adds its
// values by Welford's rule with the graph's per-lane weights, and a tree of five levels then merges neighbouring lanes
// with the graph's merge weights. The IEEE forms ("_sf") exchange IEEE floats; the others the vector unit's extended
// float words, weights included. Positions are numbered p = (b H + h) W4 + w, W4 the width rounded up to a multiple
// of 4, so each row of the moments tensor has a place for every column of a block; the places of columns past the
// width hold zeros.
//
// Lanes past the depth take no part in the statistics of the per-slice and one-shot moments. The tensors of weights,
// gamma, beta and moments must hold what the sizes imply.

#include <bit>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <hwy/cache_control.h>

#include "kernels/float16.h"
#include "kernels/simd_pixels.h"
#include "ops/float16_reduce/statistics.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/image.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using Blocked16 = CroutonTensor<Float16>;
constexpr simd::Tag<float> kFloats;
constexpr size_t kVectorLanes = simd::kLanes<float>;
using Lanes = std::array<Moments<float>, kStatLanes>;

size_t chunks_of(size_t depth) { return (depth + kStatLanes - 1) / kStatLanes; }
size_t padded_width(const Tensor& x) { return (size_t{x.dim(2)} + 3) / 4 * 4; }
size_t positions_of(const Tensor& x) { return size_t{x.dim(0)} * x.dim(1) * padded_width(x); }
size_t position(const Tensor& x, Coord b, Coord h, Coord w) { return (b * x.dim(1) + h) * padded_width(x) + w; }

std::optional<float> ieee_first(const Tensor& tensor) {
  if (tensor.element_count() == 0) return std::nullopt;
  return std::bit_cast<float>(static_cast<const Words32&>(tensor).data()[0]);
}

// Five levels, lane 2i and 2i + 1 into lane i, with the level's weights for lane i.
template <typename Words>
Moments<float> merge_lane_tree(Lanes lanes, const LaneWeights& m2_weights, const LaneWeights& mean_weights,
                               bool half_means = false) {
  for (size_t level = 0, count = kStatLanes; count > 1; ++level, count /= 2) {
    for (size_t i = 0; i < count / 2; ++i) {
      const float mean_weight = half_means ? 0.5f : mean_weights.at<Words>(level, i);
      lanes[i] = welford_merge(lanes[2 * i], lanes[2 * i + 1], mean_weight, m2_weights.at<Words>(level, i));
    }
  }
  return lanes[0];
}

// ---- Moments over the depth of each position

template <typename Words, bool kIeee>
Moments<float> depth_moments(const Blocked16& x, Coord b, Coord h, Coord w, const LaneWeights& chunk_weights,
                             const LaneWeights& tree_m2, const LaneWeights& tree_mean) {
  const size_t depth = x.dim(3);
  Lanes lanes = {};
  for (size_t j = 0; j < kStatLanes; ++j) {
    // The IEEE form starts each lane at its first value; the other adds it with the first weight like any other.
    size_t chunk = 0;
    if (kIeee && j < depth) {
      lanes[j] = {float{x.at(b, h, w, static_cast<Coord>(j))}, 0.0f};
      chunk = 1;
    }
    for (; chunk * kStatLanes + j < depth; ++chunk) {
      welford_add(lanes[j], float{x.at(b, h, w, static_cast<Coord>(chunk * kStatLanes + j))},
                  chunk_weights.at<Words>(chunk, j));
    }
  }
  return merge_lane_tree<Words>(lanes, tree_m2, tree_mean);
}

template <typename Words, bool kIeee>
GraphStatus moments_over_depth(Words32& moments, const Blocked16& x, const Words32& chunk_tensor,
                               const Words32& tree_m2_tensor, const Words32& tree_mean_tensor) {
  const LaneWeights chunk_weights(chunk_tensor), tree_m2(tree_m2_tensor), tree_mean(tree_mean_tensor);
  const StatRows rows(moments);
  const size_t positions = positions_of(x);
  if (!rows.holds_rows(2, positions) || !chunk_weights.holds_steps(chunks_of(x.dim(3))) || !tree_m2.holds_steps(5) ||
      !tree_mean.holds_steps(5)) {
    return GraphStatus::ShapeMismatch;
  }
  for (size_t p = 0; p < std::min(rows.depth(), (positions + kStatLanes - 1) / kStatLanes * kStatLanes); ++p) {
    rows.row(0, p) = rows.row(1, p) = Words::store(0.0f);
  }
  for (Coord b = 0; b < x.dim(0); ++b) {
    for (Coord h = 0; h < x.dim(1); ++h) {
      for (Coord w = 0; w < x.dim(2); ++w) {
        const Moments<float> state = depth_moments<Words, kIeee>(x, b, h, w, chunk_weights, tree_m2, tree_mean);
        rows.row(0, position(x, b, h, w)) = Words::store(state.mean);
        rows.row(1, position(x, b, h, w)) = Words::store(state.m2);
      }
    }
  }
  return GraphStatus::Ok;
}

// The IEEE form sums x and x^2 per lane and takes the variance from them; the other merges Welford lanes with a mean
// weight of one half at every level.
// The mean and reciprocal deviation of a position from the totals of its values and of their squares.
std::pair<float, float> finish_totals(float sum, float squares, float r, float epsilon) {
  const float mean = sum * r;
  return {mean, reciprocal_std(squares * r - mean * mean + epsilon, kOneShotMoments)};
}

// The same from the lane sums, the lanes summed in a tree of neighbours.
std::pair<float, float> finish_sums(std::array<float, kStatLanes> sums, std::array<float, kStatLanes> squares, float r,
                                    float epsilon) {
  for (size_t count = kStatLanes; count > 1; count /= 2) {
    for (size_t i = 0; i < count / 2; ++i) {
      sums[i] = sums[2 * i] + sums[2 * i + 1];
      squares[i] = squares[2 * i] + squares[2 * i + 1];
    }
  }
  return finish_totals(sums[0], squares[0], r, epsilon);
}

// The tree of finish_sums for both columns of a pair at once, over vectors of interleaved lane sums: each 64-bit
// unit holds a lane of the even column and the same lane of the odd one, and each level adds unit 2i + 1 to unit 2i.
// The vectors hold consecutive units, as many as a power of two; their last unit ends in lanes 0 and 1.
template <size_t kCount>
simd::Vector<float> fold_units(std::array<simd::Vector<float>, kCount> v) {
  static_assert(std::has_single_bit(kCount));
  const simd::Tag<double> units;
  const auto add_neighbours = [&](simd::Vector<double> high, simd::Vector<double> low) {
    return simd::bit_cast<float>(simd::ConcatEven(units, high, low)) +
           simd::bit_cast<float>(simd::ConcatOdd(units, high, low));
  };
  for (size_t count = kCount; count > 1; count /= 2) {
    for (size_t i = 0; i < count / 2; ++i) {
      v[i] = add_neighbours(simd::bit_cast<double>(v[2 * i + 1]), simd::bit_cast<double>(v[2 * i]));
    }
  }
  for (size_t count = simd::kLanes<double>; count > 1; count /= 2) {
    v[0] = add_neighbours(simd::bit_cast<double>(v[0]), simd::bit_cast<double>(v[0]));
  }
  return v[0];
}

// finish_totals for a vector of positions.
std::array<simd::Vector<float>, 2> finish_totals(simd::Vector<float> sum, simd::Vector<float> squares, float r,
                                                 float epsilon) {
  static_assert(kOneShotMoments.guard == RsqrtPolicy::Guard::kNone &&
                kOneShotMoments.step == RsqrtPolicy::Step::kSquareFirst);
  const auto rs = simd::Set(kFloats, r);
  const auto mean = sum * rs;
  const auto variance = squares * rs - mean * mean + simd::Set(kFloats, epsilon);
  // The policy's steps, with the edges that reciprocal_std gives the scalar form.
  const auto steps = [](simd::Vector<float> v) {
    auto y = simd::inverse_sqrt_estimate(v);
    const auto half = simd::Set(kFloats, 0.5f) * v;
    for (int step = 0; step < kOneShotMoments.steps; ++step) y = refine_inverse_sqrt_by_square(y, half);
    return y;
  };
  return {mean, inverse_sqrt_over_floats<false>(variance, steps)};
}

// Whole pair vectors: the 32 channels of two neighbouring columns, interleaved, as 64 floats. Only for blocks whose
// columns pair up as the tensor's do and whose depth fills whole blocks.
bool by_pairs(const Tensor& x) { return has_images(x) && x.pad(kWidth) % 2 == 0 && x.dim(kDepth) % kStatLanes == 0; }

// The pairs of columns whose channels share blocks: a block's rows by its two pairs of columns, or fewer at the edges.
// Each pair is named by its row and its first column.
struct PairsOfBlock {
  static constexpr size_t kMost = kCrouton16.rows * kCrouton16.columns / 2;
  std::array<std::pair<Coord, Coord>, kMost> at;
  size_t count = 0;
};

// Calls visit(pairs) for the pairs of one block after another, so that memory is read about in the order in which it
// lies.
template <typename Visit>
void for_each_block_of_pairs(const Tensor& x, Visit&& visit) {
  const Index4 start = BlockGrid(x).offset();
  const Coord height = x.dim(kHeight), width = x.dim(kWidth);
  constexpr Coord kRows = kCrouton16.rows, kColumns = kCrouton16.columns;
  for (Coord top = -start.height; top < height; top += kRows) {
    for (Coord left = -start.width; left < width; left += kColumns) {
      PairsOfBlock pairs;
      for (Coord h = std::max<Coord>(top, 0); h < std::min(top + kRows, height); ++h) {
        for (Coord w = std::max<Coord>(left, 0); w < std::min(left + kColumns, width); w += 2) {
          pairs.at[pairs.count++] = {h, w};
        }
      }
      visit(pairs);
    }
  }
}

using PairVectors = std::array<simd::Vector<float>, 64 / kVectorLanes>;

PairVectors load_pair(const Float16* pair) {
  PairVectors v;
  for (size_t i = 0; i < v.size(); ++i) v[i] = simd::load_as<float>(pair + i * kVectorLanes);
  return v;
}

// Whether the depth blocks of pixels follow each other in memory, as they do where a tensor lies in one buffer: their
// chunks can then be found from the first without a load from the block table for each. Pixels of one block share
// their entries of the table, which are checked once.
class ChunksFollow {
 public:
  explicit ChunksFollow(size_t chunks) : chunks_(chunks) {}

  bool operator()(const CroutonPixel<uint16_t>& pixel) {
    if (pixel.blocks == checked_) return follow_;
    checked_ = pixel.blocks;
    const auto first = reinterpret_cast<uintptr_t>(pixel.blocks[0]);
    follow_ = true;
    for (size_t g = 1; g < chunks_ && follow_; ++g) {
      follow_ = reinterpret_cast<uintptr_t>(pixel.blocks[g]) - first == g * kCroutonBytes;
    }
    return follow_;
  }

 private:
  size_t chunks_;
  void* const* checked_ = nullptr;
  bool follow_ = false;
};

// Chunk g of such a pixel.
template <typename T>
T* following_chunk(const CroutonPixel<uint16_t>& pixel, size_t g) {
  return reinterpret_cast<T*>(reinterpret_cast<std::byte*>(pixel.chunk(0)) + g * kCroutonBytes);
}

// The fast sums of a pair below give the bits of the plain ones wherever no NaN arises, and are checked for that.
// The square of a float16 value is exact in a float, so a fused step square + v * v rounds where the addition does,
// and frees the adding units, which the float16 conversions share on AVX2. The fold of its 256-bit vectors adds the
// same units in the same tree, only with their operands in other places. Both differ only in which NaN wins where two
// meet.
#if HWY_TARGET == HWY_AVX2
constexpr bool kFastPairs = true;
#else
constexpr bool kFastPairs = false;
#endif

template <bool kFast>
HWY_INLINE simd::Vector<float> add_square(simd::Vector<float> square, simd::Vector<float> v) {
  if constexpr (kFast) {
    return simd::MulAdd(v, v, square);
  } else {
    return square + v * v;
  }
}

// The tree of fold_units on 256-bit vectors, with shuffles that stay within 128-bit halves where they can.
class FourUnitFold {
 public:
  static constexpr bool kFits = simd::kLanes<double> == 4;

  // Four vectors of units 0 .. 15 into one of their sums by fours, in order.
  static simd::Vector<float> fours(const std::array<simd::Vector<float>, 4>& v) {
    return halves(neighbours(v[0], v[1]), neighbours(v[2], v[3]));
  }

  // Two vectors of sums by fours, of units 0 .. 15 and 16 .. 31, for each of two trees, a and b, into one vector whose
  // units 0 and 1 hold the total of a and units 2 and 3 that of b.
  static simd::Vector<float> totals(simd::Vector<float> a_low, simd::Vector<float> a_high, simd::Vector<float> b_low,
                                    simd::Vector<float> b_high) {
    // Each vector of eights holds units 0-7, 16-23, 8-15 and 24-31 of its tree.
    const auto sixteens = halves(neighbours(a_low, a_high), neighbours(b_low, b_high));
    return neighbours(sixteens, sixteens);
  }

 private:
  static constexpr simd::Tag<double> kUnits{};

  // Units a0 + a1, b0 + b1, a2 + a3, b2 + b3.
  static simd::Vector<float> neighbours(simd::Vector<float> a, simd::Vector<float> b) {
    const auto a_units = simd::bit_cast<double>(a), b_units = simd::bit_cast<double>(b);
    return simd::bit_cast<float>(simd::InterleaveLower(kUnits, a_units, b_units)) +
           simd::bit_cast<float>(simd::InterleaveUpper(kUnits, a_units, b_units));
  }

  // Units a0 + a2, a1 + a3, b0 + b2, b1 + b3.
  static simd::Vector<float> halves(simd::Vector<float> a, simd::Vector<float> b) {
    const auto a_units = simd::bit_cast<double>(a), b_units = simd::bit_cast<double>(b);
    return simd::bit_cast<float>(simd::ConcatLowerLower(kUnits, b_units, a_units)) +
           simd::bit_cast<float>(simd::ConcatUpperUpper(kUnits, b_units, a_units));
  }
};

// The totals of a pair's two columns: of their values in lanes 0 and 1 of `sums`, of their squares in lanes
// squares_lane and squares_lane + 1 of `squares`.
struct PairTotals {
  simd::Vector<float> sums, squares;
  size_t squares_lane = 0;
};

// The sums of a pair's 64 lanes and of their squares, chunk by chunk, folded into the totals of its two columns.
// chunk_at(g) gives where chunk g of the pair starts. ahead(g), where given, gives where chunk g of the pair to be
// summed next starts, which is then brought into the cache meanwhile: the chunks of a pair lie a block apart and are
// read once each, so that without it the first read of each waits for memory.
template <bool kFast, typename ChunkAt, typename Ahead = std::nullptr_t>
PairTotals pair_totals(size_t chunks, ChunkAt chunk_at, [[maybe_unused]] Ahead ahead = nullptr) {
  // A few vectors of lanes at a time through all chunks, so that their sums stay in registers.
  constexpr size_t kVectors = 64 / kVectorLanes, kGroup = std::min<size_t>(kVectors, 4), kGroups = kVectors / kGroup;
  constexpr bool kFourUnits = kFast && FourUnitFold::kFits && kGroups == 2;
  std::array<simd::Vector<float>, kGroups> sums, squares;
  for (size_t group = 0; group < kGroups; ++group) {
    std::array<simd::Vector<float>, kGroup> sum, square;
    sum.fill(simd::Zero(kFloats));
    square.fill(simd::Zero(kFloats));
    for (size_t g = 0; g < chunks; ++g) {
      const Float16* pair = chunk_at(g) + group * kGroup * kVectorLanes;
      if constexpr (!std::is_same_v<Ahead, std::nullptr_t>) hwy::Prefetch(ahead(g) + group * kGroup * kVectorLanes);
      for (size_t i = 0; i < kGroup; ++i) {
        const auto v = simd::load_as<float>(pair + i * kVectorLanes);
        sum[i] = sum[i] + v;
        square[i] = add_square<kFast>(square[i], v);
      }
    }
    if constexpr (kFourUnits) {
      sums[group] = FourUnitFold::fours(sum);
      squares[group] = FourUnitFold::fours(square);
    } else {
      sums[group] = fold_units(sum);
      squares[group] = fold_units(square);
    }
  }
  if constexpr (kFourUnits) {
    const auto both = FourUnitFold::totals(sums[0], sums[1], squares[0], squares[1]);
    return {both, both, kVectorLanes / 2};
  }
  // The groups' units follow each other: the last levels add their first units.
  for (size_t count = kGroups; count > 1; count /= 2) {
    for (size_t i = 0; i < count / 2; ++i) {
      sums[i] = sums[2 * i] + sums[2 * i + 1];
      squares[i] = squares[2 * i] + squares[2 * i + 1];
    }
  }
  return {sums[0], squares[0]};
}

// The IEEE one-shot moments, a pair of columns at a time; each lane adds as the per-pixel sums do. The totals of a
// block's positions are finished together.
void one_shot_pairs(const StatRows<Words32>& rows, const Blocked16& x, float r, float epsilon) {
  const size_t chunks = x.dim(kDepth) / kStatLanes;
  constexpr size_t kMostPositions = 2 * PairsOfBlock::kMost;
  ChunksFollow follow(chunks);
  for (Coord b = 0; b < x.dim(0); ++b) {
    const auto image = image_of<kCrouton16>(x, b);
    for_each_block_of_pairs(x, [&](const PairsOfBlock& pairs) {
      // Position 2k + column of the block: the even and the odd column of pair k.
      alignas(HWY_MAX_BYTES) float sums[kMostPositions] = {}, squares[kMostPositions] = {};
      for (size_t k = 0; k < pairs.count; ++k) {
        const auto [h, w] = pairs.at[k];
        const CroutonPixel<uint16_t> pixel = image.pixel(static_cast<size_t>(h), static_cast<size_t>(w));
        const auto totals_of = [&]<bool kFast>() {
          if (follow(pixel)) {
            const auto at = [&](size_t g) { return following_chunk<const Float16>(pixel, g); };
            // The next pair of the block is fetched while this one is summed; the plain sums of a pair with a NaN
            // are rare and fetch nothing.
            if (kFast && k + 1 < pairs.count) {
              const auto [next_h, next_w] = pairs.at[k + 1];
              const CroutonPixel<uint16_t> next = image.pixel(static_cast<size_t>(next_h), static_cast<size_t>(next_w));
              if (follow(next)) {
                return pair_totals<kFast>(chunks, at,
                                          [&](size_t g) { return following_chunk<const Float16>(next, g); });
              }
            }
            return pair_totals<kFast>(chunks, at);
          }
          return pair_totals<kFast>(chunks, [&](size_t g) { return reinterpret_cast<const Float16*>(pixel.chunk(g)); });
        };
        PairTotals totals = totals_of.template operator()<kFastPairs>();
        // A NaN in either total may not be the one that the plain sums keep: such pairs are summed again.
        if (kFastPairs && !simd::AllFalse(kFloats, simd::Or(simd::IsNaN(totals.sums), simd::IsNaN(totals.squares)))) {
          totals = totals_of.template operator()<false>();
        }
        alignas(HWY_MAX_BYTES) float lanes[2][kVectorLanes];
        simd::Store(totals.sums, kFloats, lanes[0]);
        simd::Store(totals.squares, kFloats, lanes[1]);
        for (size_t column = 0; column < 2; ++column) {
          sums[2 * k + column] = lanes[0][column];
          squares[2 * k + column] = lanes[1][totals.squares_lane + column];
        }
      }
      alignas(HWY_MAX_BYTES) float means[kMostPositions], rstds[kMostPositions];
      for (size_t i = 0; i < 2 * pairs.count; i += kVectorLanes) {
        const auto [mean, rstd] =
            finish_totals(simd::Load(kFloats, sums + i), simd::Load(kFloats, squares + i), r, epsilon);
        simd::Store(mean, kFloats, means + i);
        simd::Store(rstd, kFloats, rstds + i);
      }
      for (size_t k = 0; k < pairs.count; ++k) {
        const auto [h, w] = pairs.at[k];
        for (Coord column = 0; column < 2 && w + column < x.dim(kWidth); ++column) {
          const size_t p = position(x, b, h, w + column);
          rows.row(0, p) = IeeeWords::store(means[2 * k + static_cast<size_t>(column)]);
          rows.row(1, p) = IeeeWords::store(rstds[2 * k + static_cast<size_t>(column)]);
        }
      }
    });
  }
}

// The IEEE normalize, a pair of columns at a time, with gamma and beta laid out once for both columns.
constexpr size_t kMostPairedDepth = 1024;

// With 512-bit vectors, an output this large is written around the caches, which could not keep it for the next op
// anyway. Narrower vectors write it through them: on the AVX2 machines measured, their stores around the caches took
// longer than ordinary ones.
#if HWY_TARGET <= HWY_AVX3
constexpr size_t kStreamedBytes = size_t{4} << 20;
#else
constexpr size_t kStreamedBytes = SIZE_MAX;
#endif
constexpr bool kMayStream = kStreamedBytes != SIZE_MAX;

// On the AVX2 machines measured, the float16 conversions have no unit of their own: widening takes one of the two
// adding pipes, narrowing one adding and one multiplying pipe, so that a vector's two conversions and four float steps
// keep all four vector pipes busy for about two cycles. Conversions by integer steps take the same pipes and more of
// them, and narrowing straight into memory takes several times as long as narrowing into a register that is then
// stored, which is what the loop below compiles to.
void store_float16(simd::Vector<float> v, Float16* to, bool stream) {
  if (stream && reinterpret_cast<uintptr_t>(to) % (kVectorLanes * sizeof(Float16)) == 0) {
    simd::Stream(simd::narrow_to_float16(v), simd::HalfWordTag(), reinterpret_cast<uint16_t*>(to));
  } else {
    simd::store_as(v, to);
  }
}

void normalize_pairs(Blocked16& y, const Blocked16& x, const float* gamma, const float* beta,
                     const StatRows<const Words32>& rows) {
  const size_t depth = x.dim(kDepth), chunks = depth / kStatLanes;
  const bool stream = y.total_storage_bytes() >= kStreamedBytes;
  alignas(HWY_MAX_BYTES) std::array<float, 2 * kMostPairedDepth> gammas, betas;
  for (size_t c = 0; c < depth; ++c) {
    gammas[2 * c] = gammas[2 * c + 1] = gamma[c];
    betas[2 * c] = betas[2 * c + 1] = beta[c];
  }
  ChunksFollow in_follows(chunks), out_follows(chunks);
  for (Coord b = 0; b < x.dim(0); ++b) {
    const auto from = image_of<kCrouton16>(x, b), to = image_of<kCrouton16>(y, b);
    for_each_block_of_pairs(x, [&](const PairsOfBlock& pairs) {
      alignas(HWY_MAX_BYTES) float means[PairsOfBlock::kMost][kVectorLanes], scales[PairsOfBlock::kMost][kVectorLanes];
      std::array<CroutonPixel<uint16_t>, PairsOfBlock::kMost> ins, outs;
      bool follow = true;
      for (size_t k = 0; k < pairs.count; ++k) {
        const auto [h, w] = pairs.at[k];
        for (size_t i = 0; i < kVectorLanes; ++i) {
          // The partner of a last odd column is padding; it takes its neighbour's statistics.
          const Coord column = w + 1 < x.dim(2) ? w + static_cast<Coord>(i % 2) : w;
          means[k][i] = IeeeWords::load(rows.row(0, position(x, b, h, column)));
          scales[k][i] = IeeeWords::load(rows.row(1, position(x, b, h, column)));
        }
        ins[k] = from.pixel(static_cast<size_t>(h), static_cast<size_t>(w));
        outs[k] = to.pixel(static_cast<size_t>(h), static_cast<size_t>(w));
        follow = follow && in_follows(ins[k]) && out_follows(outs[k]);
      }
      // All pairs of the block through one chunk after another, so that both tensors are read and written in the
      // order in which they lie.
      const auto normalize = [&](auto in_at, auto out_at, auto streamed) {
        for (size_t g = 0; g < chunks; ++g) {
          for (size_t k = 0; k < pairs.count; ++k) {
            const auto mean = simd::Load(kFloats, means[k]), scale = simd::Load(kFloats, scales[k]);
            const PairVectors v = load_pair(in_at(k, g));
            Float16* stored = out_at(k, g);
            for (size_t i = 0; i < v.size(); ++i) {
              const size_t lane = 64 * g + i * kVectorLanes;
              const auto factor = simd::Load(kFloats, gammas.data() + lane) * scale;
              store_float16((v[i] - mean) * factor + simd::Load(kFloats, betas.data() + lane),
                            stored + i * kVectorLanes, streamed);
            }
          }
        }
      };
      // Where the chunks follow, each pair's first chunks are found once; the rest lie at whole blocks from them.
      constexpr size_t kChunkWords = kCroutonBytes / sizeof(Float16);
      std::array<const Float16*, PairsOfBlock::kMost> first_ins;
      std::array<Float16*, PairsOfBlock::kMost> first_outs;
      const auto walk = [&](auto streamed) {
        if (follow) {
          for (size_t k = 0; k < pairs.count; ++k) {
            first_ins[k] = following_chunk<const Float16>(ins[k], 0);
            first_outs[k] = following_chunk<Float16>(outs[k], 0);
          }
          normalize([&](size_t k, size_t g) { return first_ins[k] + g * kChunkWords; },
                    [&](size_t k, size_t g) { return first_outs[k] + g * kChunkWords; }, streamed);
        } else {
          normalize([&](size_t k, size_t g) { return reinterpret_cast<const Float16*>(ins[k].chunk(g)); },
                    [&](size_t k, size_t g) { return reinterpret_cast<Float16*>(outs[k].chunk(g)); }, streamed);
        }
      };
      if (kMayStream && stream) {
        walk(std::true_type{});
      } else {
        walk(std::false_type{});
      }
    });
  }
  if (stream) hwy::FlushStream();
}

template <typename Words, bool kIeee>
GraphStatus one_shot_moments(Words32& moments, const Blocked16& x, const Words32& chunk_tensor,
                             const Words32& tree_m2_tensor, const Words32& epsilon_tensor) {
  const std::optional<float> epsilon = ieee_first(epsilon_tensor);
  const LaneWeights chunk_weights(chunk_tensor), tree_m2(tree_m2_tensor);
  const StatRows rows(moments);
  const size_t positions = positions_of(x), depth = x.dim(3);
  if (!epsilon) return GraphStatus::ShapeMismatch;
  if (!rows.holds_rows(2, positions)) return GraphStatus::ShapeMismatch;
  if (!kIeee && (!chunk_weights.holds_steps(chunks_of(depth)) || !tree_m2.holds_steps(5))) {
    return GraphStatus::ShapeMismatch;
  }
  const float r = 1.0f / static_cast<float>(static_cast<uint32_t>(depth));
  for (size_t p = 0; p < std::min(rows.depth(), (positions + kStatLanes - 1) / kStatLanes * kStatLanes); ++p) {
    rows.row(0, p) = rows.row(1, p) = Words::store(0.0f);
  }
  if (kIeee && by_pairs(x)) {
    one_shot_pairs(rows, x, r, *epsilon);
    return GraphStatus::Ok;
  }
  // Whole vectors of channels where they lie in blocks of their own; the lanes are the same either way.
  const bool by_vectors = has_images(x) && depth % kVectorLanes == 0;
  for (Coord b = 0; b < x.dim(0); ++b) {
    std::optional<ImageOf<uint16_t>> image;
    if (by_vectors) image = image_of<kCrouton16>(x, b);
    for (Coord h = 0; h < x.dim(1); ++h) {
      for (Coord w = 0; w < x.dim(2); ++w) {
        const auto value = [&](size_t c) { return float{x.at(b, h, w, static_cast<Coord>(c))}; };
        float mean, rstd;
        if constexpr (kIeee) {
          alignas(HWY_MAX_BYTES) std::array<float, kStatLanes> sums = {}, squares = {};
          if (by_vectors) {
            const CroutonPixel<uint16_t> pixel = image->pixel(static_cast<size_t>(h), static_cast<size_t>(w));
            for (size_t c = 0; c < depth; c += kVectorLanes) {
              const auto v = simd::load_float16_channels(pixel, c);
              float* s1 = sums.data() + c % kStatLanes;
              float* s2 = squares.data() + c % kStatLanes;
              simd::Store(simd::Load(kFloats, s1) + v, kFloats, s1);
              simd::Store(simd::Load(kFloats, s2) + v * v, kFloats, s2);
            }
          } else {
            for (size_t c = 0; c < depth; ++c) {
              sums[c % kStatLanes] += value(c);
              squares[c % kStatLanes] += value(c) * value(c);
            }
          }
          std::tie(mean, rstd) = finish_sums(sums, squares, r, *epsilon);
        } else {
          Lanes lanes = {};
          for (size_t c = 0; c < depth; ++c) {
            welford_add(lanes[c % kStatLanes], value(c), chunk_weights.at<Words>(c / kStatLanes, c % kStatLanes));
          }
          const Moments<float> state = merge_lane_tree<Words>(lanes, tree_m2, tree_m2, true);
          mean = state.mean;
          rstd = reciprocal_std(state.m2 * r + *epsilon, kWelfordFinish);
        }
        rows.row(0, position(x, b, h, w)) = Words::store(mean);
        rows.row(1, position(x, b, h, w)) = Words::store(rstd);
      }
    }
  }
  return GraphStatus::Ok;
}

template <typename Words>
GraphStatus normalize_over_depth(Blocked16& y, const Blocked16& x, const Words32& gamma, const Words32& beta,
                                 const Words32& moments) {
  const StatRows rows(moments);
  const size_t depth = x.dim(3);
  if (!same_dims(y, x) || !rows.holds_rows(2, positions_of(x)) || gamma.element_count() < depth ||
      beta.element_count() < depth) {
    return GraphStatus::ShapeMismatch;
  }
  constexpr bool kIeee = std::is_same_v<Words, IeeeWords>;
  if (kIeee && by_pairs(x) && by_pairs(y) && depth <= kMostPairedDepth) {
    normalize_pairs(y, x, reinterpret_cast<const float*>(gamma.data()), reinterpret_cast<const float*>(beta.data()),
                    rows);
    return GraphStatus::Ok;
  }
  const bool by_vectors = kIeee && has_images(x, y) && depth % kVectorLanes == 0;
  const auto* gammas = reinterpret_cast<const float*>(gamma.data());
  const auto* betas = reinterpret_cast<const float*>(beta.data());
  for (Coord b = 0; b < x.dim(0); ++b) {
    std::optional<ImageOf<uint16_t>> from, to;
    if (by_vectors) from = image_of<kCrouton16>(x, b), to = image_of<kCrouton16>(y, b);
    for (Coord h = 0; h < x.dim(1); ++h) {
      for (Coord w = 0; w < x.dim(2); ++w) {
        const size_t p = position(x, b, h, w);
        const float mean = Words::load(rows.row(0, p)), rstd = Words::load(rows.row(1, p));
        if (by_vectors) {
          const auto in = from->pixel(static_cast<size_t>(h), static_cast<size_t>(w));
          const auto out = to->pixel(static_cast<size_t>(h), static_cast<size_t>(w));
          const auto means = simd::Set(kFloats, mean), scale = simd::Set(kFloats, rstd);
          for (size_t c = 0; c < depth; c += kVectorLanes) {
            const auto g = simd::LoadU(kFloats, gammas + c) * scale;
            const auto result = (simd::load_float16_channels(in, c) - means) * g + simd::LoadU(kFloats, betas + c);
            simd::store_float16_channels(result, out, c);
          }
          continue;
        }
        for (Coord c = 0; c < static_cast<Coord>(depth); ++c) {
          const float g = Words::load(gamma.data()[c]) * rstd;
          y.at(b, h, w, c) = Float16((float{x.at(b, h, w, c)} - mean) * g + IeeeWords::load(beta.data()[c]));
        }
      }
    }
  }
  return GraphStatus::Ok;
}

template <typename Words>
GraphStatus prepare_gamma(Words32& out, const Words32& gamma) {
  if (out.element_count() < gamma.element_count()) return GraphStatus::ShapeMismatch;
  for (size_t i = 0; i < gamma.element_count(); ++i) out.data()[i] = Words::store(IeeeWords::load(gamma.data()[i]));
  return GraphStatus::Ok;
}

// ---- Over height, width and depth

// One batch, a depth of two chunks: each channel lane gathers every position with the position's weight, the two
// chunks merge lane by lane, and five levels merge the lanes, all with a mean weight of one half. Channels past the
// depth count as zeros.
GraphStatus moments_over_all(Words32& moments, const Blocked16& x, const Words32& position_tensor,
                             const Words32& tree_m2_tensor, const Words32&) {
  const size_t depth = x.dim(3), positions = size_t{x.dim(1)} * x.dim(2);
  const LaneWeights position_weights(position_tensor), tree_m2(tree_m2_tensor);
  const StatRows rows(moments);
  if (x.dim(0) != 1 || depth < 33 || depth > 64 || !position_weights.holds_steps(positions) ||
      !tree_m2.holds_steps(6) || !rows.holds_rows(2, kStatLanes)) {
    return GraphStatus::ShapeMismatch;
  }
  std::array<Lanes, 2> chunks = {};
  for (size_t chunk = 0; chunk < 2; ++chunk) {
    for (size_t j = 0; j < kStatLanes; ++j) {
      const size_t c = chunk * kStatLanes + j;
      size_t k = 0;
      for (Coord h = 0; h < x.dim(1); ++h) {
        for (Coord w = 0; w < x.dim(2); ++w, ++k) {
          const float value = c < depth ? float{x.at(0, h, w, static_cast<Coord>(c))} : 0.0f;
          welford_add(chunks[chunk][j], value, position_weights.at<IeeeWords>(k, j));
        }
      }
    }
  }
  Lanes lanes;
  for (size_t j = 0; j < kStatLanes; ++j) {
    lanes[j] = welford_merge(chunks[0][j], chunks[1][j], 0.5f, tree_m2.at<IeeeWords>(0, j));
  }
  for (size_t level = 1, count = kStatLanes; count > 1; ++level, count /= 2) {
    for (size_t i = 0; i < count / 2; ++i) {
      lanes[i] = welford_merge(lanes[2 * i], lanes[2 * i + 1], 0.5f, tree_m2.at<IeeeWords>(level, i));
    }
  }
  for (size_t j = 0; j < kStatLanes; ++j) {
    rows.row(0, j) = IeeeWords::store(lanes[0].mean);
    rows.row(1, j) = IeeeWords::store(lanes[0].m2);
  }
  return GraphStatus::Ok;
}

GraphStatus normalize_over_all(Blocked16& y, const Blocked16& x, const FlatTensor<float>& gamma,
                               const FlatTensor<float>& beta, const Words32& moments) {
  const StatRows rows(moments);
  const auto full_shape = [&](const Tensor& t) {
    return t.rank() == 4 && t.dim(0) >= 1 && t.dim(1) == x.dim(1) && t.dim(2) == x.dim(2) && t.dim(3) == x.dim(3);
  };
  if (!same_dims(y, x) || x.dim(0) != 1 || !full_shape(gamma) || !full_shape(beta) ||
      !rows.holds_rows(2, std::min<size_t>(x.dim(3), kStatLanes))) {
    return GraphStatus::ShapeMismatch;
  }
  for (Coord h = 0; h < x.dim(1); ++h) {
    for (Coord w = 0; w < x.dim(2); ++w) {
      for (Coord c = 0; c < x.dim(3); ++c) {
        const size_t lane = static_cast<size_t>(c) % kStatLanes;
        const float g = gamma.at(0, h, w, c) * IeeeWords::load(rows.row(1, lane));
        y.at(0, h, w, c) =
            Float16((float{x.at(0, h, w, c)} - IeeeWords::load(rows.row(0, lane))) * g + beta.at(0, h, w, c));
      }
    }
  }
  return GraphStatus::Ok;
}

// ---- Short depths

// Pairs of neighbouring channels, then pairs of pairs: halves of equal counts, each merged with a mean weight of one
// half and an M2 weight of half the count of one half.
template <size_t kLogDepth>
GraphStatus short_depth_norm(Blocked16& y, const Blocked16& x, const FlatTensor<float>& gamma,
                             const FlatTensor<float>& beta, const Tensor& epsilon_tensor) {
  constexpr size_t kDepth = size_t{1} << kLogDepth;
  if (!same_dims(y, x) || x.dim(3) != kDepth || gamma.element_count() < kDepth || beta.element_count() < kDepth) {
    return GraphStatus::ShapeMismatch;
  }
  const float epsilon = scalar<float>(epsilon_tensor);
  const float r = 1.0f / static_cast<float>(static_cast<uint32_t>(kDepth));
  for (Coord b = 0; b < x.dim(0); ++b) {
    for (Coord h = 0; h < x.dim(1); ++h) {
      for (Coord w = 0; w < x.dim(2); ++w) {
        std::array<Moments<float>, kDepth> states;
        for (size_t i = 0; i < kDepth / 2; ++i) {
          const float a = x.at(b, h, w, static_cast<Coord>(2 * i)), c = x.at(b, h, w, static_cast<Coord>(2 * i + 1));
          const float mean = a + 0.5f * (c - a);
          states[i] = {mean, (c - a) * (c - mean)};
        }
        for (size_t count = kDepth / 2, half = 2; count > 1; count /= 2, half *= 2) {
          for (size_t i = 0; i < count / 2; ++i) {
            states[i] = welford_merge(states[2 * i], states[2 * i + 1], 0.5f, static_cast<float>(half) / 2);
          }
        }
        const float rstd = reciprocal_std(states[0].m2 * r + epsilon, kLayerNormReduce);
        for (Coord c = 0; c < static_cast<Coord>(kDepth); ++c) {
          const float g = gamma.data()[c] * rstd;
          y.at(b, h, w, c) = Float16((float{x.at(b, h, w, c)} - states[0].mean) * g + beta.data()[c]);
        }
      }
    }
  }
  return GraphStatus::Ok;
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<moments_over_depth<IeeeWords, true>>,
     {"layernorm_2d_fp16_moments_sf@f{i,f}.ce.ff*3", "layernorm_2d_fp16_moments_sf.tcm@F{i,f}.Ce.Ff*3"},
     kVector,
     {"layernorm_2d_fp16_moments_sf{,.tcm}@{f,F}{i,f}.{c,C}e.{f,F}f*3"}},
    {op<moments_over_depth<ExtendedWords, false>>,
     {"layernorm_2d_fp16_moments@fi.ce.ff*3", "layernorm_2d_fp16_moments.tcm@Fi.Ce.Ff*3"},
     kVector,
     {"layernorm_2d_fp16_moments{,.tcm}@{f,F}i.{c,C}e.{f,F}f*3"}},
    {op<one_shot_moments<IeeeWords, true>>,
     {"layernorm_2d_fp16_oneshot_moments_sf@f{i,f}.ce.ff*3",
      "layernorm_2d_fp16_oneshot_moments_sf.tcm@F{i,f}.Ce.Ff*2.ff",
      "layernorm_2d_fp16_oneshot_moments_sf.tcm@Ff.Ce.Ff*3"},
     kVector,
     {"layernorm_2d_fp16_oneshot_moments_sf@{f,F}{i,f}.{c,C}e.{f,F}f*3"}},
    {op<one_shot_moments<ExtendedWords, false>>,
     {"layernorm_2d_fp16_oneshot_moments@fi.ce.ff*3", "layernorm_2d_fp16_oneshot_moments.tcm@Fi.Ce.Ff*2.ff"},
     kVector,
     {"layernorm_2d_fp16_oneshot_moments@{f,F}i.{c,C}e.{f,F}f*3"}},
    {op<normalize_over_depth<IeeeWords>>,
     {"layernorm_2d_fp16_normalize_sf@ce*2.fi.ff.fi", "layernorm_2d_fp16_normalize_sf.tcm@Ce*2.Fi.Ff.Fi",
      "layernorm_2d_fp16_normalize_sf@ce*2.ff*3", "layernorm_2d_fp16_normalize_sf.tcm@Ce*2.Ff*3"},
     kVector},
    {op<normalize_over_depth<ExtendedWords>>,
     {"layernorm_2d_fp16_normalize@ce*2.fi.ff.fi", "layernorm_2d_fp16_normalize.tcm@Ce*2.Fi.Ff.Fi"},
     kVector},
    {op<prepare_gamma<IeeeWords>>,
     {"layernorm_2d_fp16_preprocess_gamma_sf@fi.ff"},
     kVector,
     {"layernorm_2d_fp16_preprocess_gamma_sf@{f,F}i.{f,F}f"}},
    {op<prepare_gamma<ExtendedWords>>,
     {"layernorm_2d_fp16_preprocess_gamma@fi.ff"},
     kVector,
     {"layernorm_2d_fp16_preprocess_gamma@{f,F}i.{f,F}f"}},
    {op<moments_over_all>,
     {"layernorm_fp16_moments_hwd_sf@ff.ce.ff*3", "layernorm_fp16_moments_hwd_sf.tcm@Ff.Ce.Ff*3"},
     kVector,
     {"layernorm_fp16_moments_hwd_sf{,.tcm}@{f,F}f.{c,C}e.{f,F}f*3"}},
    {op<normalize_over_all>,
     {"layernorm_fp16_normalize_hwd_sf@ce*2.ff*3", "layernorm_fp16_normalize_hwd_sf.tcm@Ce*2.Ff*3"},
     kVector},
    {op<short_depth_norm<2>>, {"fp16_layernorm_short_depth_4.tcm@Ce*2.Ff*2.t"}, kVector},
    {op<short_depth_norm<3>>, {"fp16_layernorm_short_depth_8.tcm@Ce*2.Ff*2.t"}, kVector},
    {op<short_depth_norm<4>>, {"fp16_layernorm_short_depth_16.tcm@Ce*2.Ff*2.t"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
