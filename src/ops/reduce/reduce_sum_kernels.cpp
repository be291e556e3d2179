/*
 * Adds up quantized codes exactly and turns each sum into an output code in one last step. A
 * caller first packs the ratio of the scales with sum_scale, then builds a rule from it, the two
 * zeros and the number of codes behind each output; that number must match what is really added,
 * or the input zero is taken off wrongly. Flat views go through sum_view, blocked tensors through
 * sum_boxes, which picks between a pass over runs of channels and the general fold, and short
 * depths through sum_depths with a rule of its own. The named entries at the end only translate
 * their arguments into these three calls.
 */
#include "ops/reduce/reduce_sum_kernels.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "kernels/arithmetic.h"
#include "kernels/q15_factor.h"
#include "kernels/simd.h"

namespace kivra {
namespace {

int32_t saturate32(int64_t value) { return saturate_cast<int32_t>(value); }

// Beyond it, a sum of one code takes every output past its largest code alike.
constexpr int kLongestLeftShift = 40;

// A value shifted left and saturated to 32 bits. Past 31, a count changes nothing any more.
int32_t shifted_left(int64_t value, int count) {
  // Saturating first keeps the product within 2^31 * 2^31 = 2^62, so it cannot overflow 64 bits. A
  // multiplication also serves negative values. For example, 3 by 4 places gives 48, while 2^20 by
  // 12 places would be 2^32 and stops at 2^31 - 1.
  return saturate32(saturate32(value) * (int64_t{1} << std::min(count, 31)));
}
// The packed right shift has 8 bits and can reach 255, more than a 64-bit shift allows. For the
// 32-bit values passed here, 62 places already leave only 0 or -1.
int64_t shifted_right(int64_t value, int count) { return shift_right<int64_t>(value, std::min(count, 62)); }
// Half of the divisor, so that the shift that follows rounds to nearest with halves going up: for
// a shift of 3 it is 4, and (12 + 4) >> 3 gives 2 for 1.5. Without a shift there is nothing to
// round, and the cap keeps the term itself from overflowing at large shifts.
int64_t rounding_term(int right_shift) { return right_shift > 0 ? int64_t{1} << std::min(right_shift - 1, 40) : 0; }

// Multiplies by mantissa / 2^15 and rounds to nearest. A mantissa of 16384 stands for 0.5: 1000
// becomes (2 * 1000 * 16384 + 32768) >> 16 = 500.
int32_t doubling_multiply(int32_t value, int32_t mantissa) {
  return saturate32((2 * int64_t{value} * mantissa + (int64_t{1} << 15)) >> 16);
}

// Sums of up to 2^16 codes of 16 bits fit 32 bits; the runs are added in pieces of that many.
template <typename Code>
uint64_t sum_run(const Code* codes, uint64_t count) {
  // The largest piece is 65536 * 65535 = 4294901760, just below 2^32. A longer piece of 16-bit
  // codes could wrap before it reaches the 64-bit total.
  constexpr uint64_t kPiece = uint64_t{1} << 16;
  uint64_t total = 0;
  for (uint64_t start = 0; start < count; start += kPiece) {
    uint32_t piece = 0;
    const uint64_t end = std::min(count, start + kPiece);
    for (uint64_t i = start; i < end; ++i) piece += codes[i];
    total += piece;
  }
  return total;
}

// The fold that fold_view and fold_boxes run for each output: raw codes are added in 64 bits and
// the rule is applied once, in finish, so nothing is rounded along the way. It holds the rule by
// reference, so the rule must outlive the fold.
template <typename Code>
struct SumFold {
  const SumRule& rule;

  uint64_t start() const { return 0; }
  void add(uint64_t& sum, const Code* run, uint64_t count, uint64_t stride) const {
    // Only adjacent codes can go through the 32-bit pieces of sum_run; spread ones are added
    // straight into the 64-bit sum.
    if (stride == 1) {
      sum += sum_run(run, count);
    } else {
      for (uint64_t i = 0; i < count; ++i) sum += run[i * stride];
    }
  }
  Code finish(uint64_t sum) const { return rule.template operator()<Code>(sum); }
};

// How many block table entries one step of a block moves along batch, height, width and depth.
// Depth neighbours are adjacent entries, a step in width passes all depth blocks, and a step in
// height passes a whole row of blocks.
Index4 batch_strides(const crouton_desc& desc, uint32_t entries_per_batch) {
  return {entries_per_batch, desc.row_blocks, desc.depth_blocks, 1};
}

}  // namespace

// Folds both zeros into one offset, so that each output costs one multiplication, one addition and
// one shift. The offset is the output zero at the scale before the right shift, less what count
// input zeros add to the scaled sum. With 4 codes, zeros 10 and 3, mantissa 24576 (0.75), left 0
// and right 1, the share is 4 * 10 * 24576 >> 15 = 30 and the offset (3 << 1) - 30 = -24.
SumRule SumRule::of(ZeroPair zeros, PackedScale scale, uint64_t count) {
  const int32_t mantissa = scale.mantissa;
  const int left = scale.left_shift, right = scale.right_shift;
  const __int128 share = static_cast<__int128>(count) * zeros.in * mantissa;
  // The mantissa carries 15 fraction bits, so the share moves by left - 15 places, in whichever
  // direction that is. The left shift is capped as in the call operator; with different caps the
  // zeros would no longer cancel.
  const __int128 scaled_share = left < 15 ? share >> (15 - left) : share << (std::min(left, kLongestLeftShift) - 15);
  const __int128 offset = (static_cast<__int128>(zeros.out) << std::min(right, 62)) - scaled_share;
  const __int128 limit = std::numeric_limits<int64_t>::max();
  // The offset is stored in 64 bits, while an output zero shifted by up to 62 places needs more,
  // so it is clamped rather than cut.
  return {mantissa, left, right, static_cast<int64_t>(std::clamp<__int128>(offset, -limit, limit))};
}

// In 128 bits, so that no step saturates: a sum of many codes, which would overflow 32 bits before the factor brings
// it back into range, keeps its value.
template <typename Code>
Code SumRule::operator()(uint64_t sum) const {
  // Continuing the example of the offset -24, a sum of 100 scales to (100 * 24576 * 2 + 32768) >>
  // 16 = 75, and (75 - 24 + 1) >> 1 gives 26, which is (100 - 40) * 0.375 + 3 = 25.5 rounded up.
  // The caps on the shifts keep them in range for 128 bits, and the clamp must come before the
  // cast, which would otherwise wrap.
  const __int128 shifted = static_cast<__int128>(sum) << std::min(left_shift, kLongestLeftShift);
  const __int128 scaled = (shifted * mantissa * 2 + (1 << 15)) >> 16;
  const __int128 result = (scaled + offset + rounding_term(right_shift)) >> std::min(right_shift, 100);
  return static_cast<Code>(std::clamp<__int128>(result, 0, std::numeric_limits<Code>::max()));
}

// The template body lives in this source file, so other files can link only to the code types
// instantiated here. A further type needs its own line, here and for sum_view and sum_boxes.
template uint8_t SumRule::operator()(uint64_t) const;
template uint16_t SumRule::operator()(uint64_t) const;

DepthSumRule DepthSumRule::of(ZeroPair zeros, PackedScale scale, uint32_t channels) {
  return {scale.mantissa, scale.left_shift, scale.right_shift, zeros.in, zeros.out, channels};
}

// Unlike SumRule, this takes the input zeros off first and then works in 32 bits, saturating at
// each step, so the two rules can differ on large values. For 3 channels with a sum of 90, zeros
// 10 and 3, mantissa 24576, left 0 and right 1: 90 - 30 = 60, scaled to 45, rounded to (45 + 1) >>
// 1 = 23, and 26 with the output zero.
uint8_t DepthSumRule::operator()(uint64_t sum) const {
  // The sum becomes signed before the subtraction, because codes below the input zero make the
  // result negative.
  const int64_t centred = static_cast<int64_t>(sum) - int64_t{channels} * in_zero;
  const int32_t scaled = doubling_multiply(shifted_left(centred, left_shift), mantissa);
  const int32_t rounded = saturate32(int64_t{scaled} + rounding_term(right_shift));
  const int64_t result = saturate32(shifted_right(rounded, right_shift) + out_zero);
  return static_cast<uint8_t>(std::clamp<int64_t>(result, 0, 255));
}

// Neither pointer is checked against the view, so callers must have made sure that it fits both
// tensors. The rule must be built for view.reduced() codes.
template <typename Code>
void sum_view(Code* out, const Code* in, const ReductionExtents& view, const SumRule& rule) {
  fold_view(out, in, view, SumFold<Code>{rule});
}

template void sum_view(uint8_t*, const uint8_t*, const ReductionExtents&, const SumRule&);
template void sum_view(uint16_t*, const uint16_t*, const ReductionExtents&, const SumRule&);

constexpr ptrdiff_t kBlockChannels = 32;

// Pixels at equal distances along rows and along columns, at most 256 of them.
struct Patch {
  // Both strides count codes, not bytes. The limit of 256 pixels is kept by the caller, not
  // checked by the functions that take a patch.
  ptrdiff_t rows, row_stride, columns, column_stride;
};

// The channels of a block at up to 256 pixels, summed in registers: in vectors of 16 bits for bytes, whose 256 sums
// still fit them, and in 32 bits otherwise.
void add_block_channels(uint32_t* __restrict pieces, const uint8_t* __restrict codes, const Patch& patch) {
  // 256 codes of 255 make 65280, which a 16-bit lane still holds. The vectors must cover the 32
  // channels exactly, so the lane count has to divide 32.
  constexpr size_t kWidth = simd::kLanes<uint16_t>, kVectors = kBlockChannels / kWidth;
  const simd::Tag<uint16_t> tag;
  simd::Vector<uint16_t> sums[kVectors];
  for (auto& sum : sums) sum = simd::Zero(tag);
  for (ptrdiff_t row = 0; row < patch.rows; ++row) {
    const uint8_t* pixel = codes + row * patch.row_stride;
    for (ptrdiff_t column = 0; column < patch.columns; ++column, pixel += patch.column_stride) {
      for (size_t v = 0; v < kVectors; ++v) sums[v] = simd::Add(sums[v], simd::load_as<uint16_t>(pixel + v * kWidth));
    }
  }
  uint16_t lanes[kBlockChannels];
  for (size_t v = 0; v < kVectors; ++v) simd::StoreU(sums[v], tag, lanes + v * kWidth);
  // The lanes are added to the pieces, not stored over them, because one output usually gathers
  // many patches.
  for (ptrdiff_t k = 0; k < kBlockChannels; ++k) pieces[k] += lanes[k];
}

// Codes of 16 bits need 32-bit sums from the start: two of 65535 already pass 16 bits, while 256
// of them make only 16776960. The local array is added to the pieces once at the end.
void add_block_channels(uint32_t* __restrict pieces, const uint16_t* __restrict codes, const Patch& patch) {
  uint32_t sums[kBlockChannels] = {};
  for (ptrdiff_t row = 0; row < patch.rows; ++row) {
    const uint16_t* pixel = codes + row * patch.row_stride;
    for (ptrdiff_t column = 0; column < patch.columns; ++column, pixel += patch.column_stride) {
      for (ptrdiff_t k = 0; k < kBlockChannels; ++k) sums[k] += pixel[k];
    }
  }
  for (ptrdiff_t k = 0; k < kBlockChannels; ++k) pieces[k] += sums[k];
}

// Where the channels are kept, each pixel of the box adds a run of channels at once: those that lie at equal
// distances in both tensors, a few dozen at a time.
template <typename Code>
void sum_channel_runs(const AddressMap& out, const AddressMap& in, const Index4& sizes, const Index4& box,
                      const SumRule& rule) {
  constexpr ptrdiff_t kRun = 64;
  constexpr ptrdiff_t kPiece = ptrdiff_t{1} << 16;  // pixels whose codes a 32-bit lane holds
  constexpr ptrdiff_t kPatch = 256;
  const AxisMap &in_depth = in.axes[3], &out_depth = out.axes[3], &in_width = in.axes[2], &in_height = in.axes[1];
  // The maps measure distances in bytes, while the loops below step pointers to Code, hence the
  // divisions.
  const ptrdiff_t column_stride = in_width.run_stride() / static_cast<ptrdiff_t>(sizeof(Code));
  const ptrdiff_t row_stride = in_height.run_stride() / static_cast<ptrdiff_t>(sizeof(Code));
  const ptrdiff_t in_stride = in_depth.run_stride() / static_cast<ptrdiff_t>(sizeof(Code));
  const ptrdiff_t out_stride = out_depth.run_stride() / static_cast<ptrdiff_t>(sizeof(Code));
  for_each_index(sizes.with(3, 1), [&](ptrdiff_t b, ptrdiff_t h, ptrdiff_t w, ptrdiff_t) {
    for (ptrdiff_t first = 0; first < sizes.depth;) {
      // A run stops where the even spacing ends in either tensor, at the last channel, or at the
      // 64 that the local arrays hold. One base address and one stride then reach all of it on
      // both sides.
      const ptrdiff_t run =
          std::min({in_depth.run_length(first), out_depth.run_length(first), sizes.depth - first, kRun});
      uint64_t totals[kRun] = {};
      uint32_t pieces[kRun] = {};
      ptrdiff_t pixels = 0;
      // Pixels lie at equal distances along the rows and the columns of a block, too.
      for (ptrdiff_t bb = 0; bb < box.batch; ++bb) {
        for (ptrdiff_t bh = 0, rows = 0; bh < box.height; bh += rows) {
          // Picks as many rows as fit into 256 pixels at the width's run length, at least one, and
          // no more than the block or the box has left. The columns are then limited to 256 /
          // rows, so no patch exceeds the limit. For a box of 8 by 8 inside one block, 256 / 8 =
          // 32 rows are cut to 8, and the patch takes all 64 pixels.
          rows = std::clamp(kPatch / std::min({in_width.run_length(w), box.width, kPatch}), ptrdiff_t{1},
                            std::min(in_height.run_length(h + bh), box.height - bh));
          for (ptrdiff_t bw = 0, columns = 0; bw < box.width; bw += columns) {
            columns = std::min({in_width.run_length(w + bw), box.width - bw, kPatch / rows});
            const Patch patch{rows, row_stride, columns, column_stride};
            const auto* codes = reinterpret_cast<const Code*>(in.at(Index4(b + bb, h + bh, w + bw, first)));
            // The block routines read and add 32 adjacent channels regardless, so a shorter,
            // longer or spread run must take the plain loop.
            if (in_stride == 1 && run == kBlockChannels) {
              add_block_channels(pieces, codes, patch);
            } else {
              for (ptrdiff_t row = 0; row < rows; ++row) {
                for (ptrdiff_t column = 0; column < columns; ++column) {
                  const Code* pixel = codes + row * row_stride + column * column_stride;
                  for (ptrdiff_t k = 0; k < run; ++k) pieces[k] += pixel[k * in_stride];
                }
              }
            }
            pixels += rows * columns;
            // Empties the 32-bit pieces into the 64-bit totals before they could wrap. Before a
            // patch there are at most 65279 pixels in them and a patch adds up to 256, so they
            // never hold more than 65535 pixels of codes up to 65535. The exchange also sets each
            // piece back to 0 for the next round.
            if (pixels >= kPiece - kPatch) {
              for (ptrdiff_t k = 0; k < run; ++k) totals[k] += std::exchange(pieces[k], 0);
              pixels = 0;
            }
          }
        }
      }
      auto* results = reinterpret_cast<Code*>(out.at(Index4(b, h, w, first)));
      // The pieces still hold the pixels since the last flush, so they must join the totals before
      // the rule is applied.
      for (ptrdiff_t k = 0; k < run; ++k)
        results[k * out_stride] = rule.template operator()<Code>(totals[k] + pieces[k]);
      first += run;
    }
  });
}

template <typename Code>
void sum_boxes(const AddressMap& out, const AddressMap& in, const Index4& sizes, const Index4& box,
               const SumRule& rule) {
  // The run pass keeps the channels apart, so it cannot serve a box that reduces the depth, and it
  // needs a step of 1 on each axis that it walks by runs. The batch is looked up one index at a
  // time and needs no such condition. Both branches add exactly and use the same rule.
  if (box.depth == 1 && in.axes[3].step == 1 && out.axes[3].step == 1 && in.axes[2].step == 1 && in.axes[1].step == 1) {
    sum_channel_runs<Code>(out, in, sizes, box, rule);
  } else {
    fold_boxes<Code, Code>(out, in, sizes, box, SumFold<Code>{rule});
  }
}

template void sum_boxes<uint8_t>(const AddressMap&, const AddressMap&, const Index4&, const Index4&, const SumRule&);
template void sum_boxes<uint16_t>(const AddressMap&, const AddressMap&, const Index4&, const Index4&, const SumRule&);

// Splits the factor into a mantissa and two shifts whose difference, left - right, is the
// exponent. A positive exponent shifts only left, and an exponent of 0 needs neither.
PackedScale sum_scale(float factor, uint32_t count, SumScaleLimits limits) {
  const auto [mantissa, exponent] = Q15Factor::of(factor);
  int left = 0, right = 0;
  if (exponent > 0) {
    left = exponent;
  } else if (exponent < 0) {
    // A factor below 1 is also shifted left, with the right shift lengthened to match, so that the
    // rounding in the multiplication loses fewer bits of the sum: an exponent of -3 with a left
    // shift of 5 gives a right shift of 8. The more codes are summed, the fewer leading zeros the
    // count has and the smaller this left shift becomes. The second bound shortens it for very
    // small factors, and neither goes below 0.
    const int headroom = std::max(std::countl_zero(count) - limits.headroom_bits, 0);
    left = std::min(headroom, std::max(exponent + 126 - limits.lowest_exponent, 0));
    right = left - exponent;
  }
  return {static_cast<int16_t>(mantissa), static_cast<uint8_t>(right & 0xFF), static_cast<uint8_t>(left)};
}

// Writes one byte for each pixel, packed, with the width fastest. The rule subtracts as many input
// zeros as it has channels, so it must be built for sizes.depth.
void sum_depths(uint8_t* out, const AddressMap& in, const Index4& sizes, const DepthSumRule& rule) {
  for (Coord b = 0; b < sizes.batch; ++b) {
    for (Coord h = 0; h < sizes.height; ++h) {
      for (Coord w = 0; w < sizes.width; ++w) {
        uint64_t sum = 0;
        for (Coord d = 0; d < sizes.depth; ++d)
          sum += static_cast<uint64_t>(*reinterpret_cast<const uint8_t*>(in.at(Index4(b, h, w, d))));
        *out++ = rule(sum);
      }
    }
  }
}

// ---- Named entries ----

namespace {

// Bit n of the case stands for axis n. A reduced axis keeps its extent in the box and becomes 1 in
// the output sizes, and a kept axis the other way round: case 6 on 16 by 8 pixels of 64 channels
// has a box of 16 by 8 by 1 and an output of 1 by 1 by 64. The loop leaves out axis 0, as the
// batches are taken one at a time below.
template <typename Code, unsigned kCase>
void sum_case(const crouton_desc& out, const crouton_desc& in, uint32_t batches, uint32_t out_entries_per_batch,
              uint32_t in_entries_per_batch, ZeroPair zeros, PackedScale scale) {
  constexpr BlockFormat kFormat = kCroutonOf<Code>;
  Index4 box = in.sizes(), sizes = in.sizes();
  for (size_t axis = 1; axis < Index4::kAxes; ++axis) ((kCase >> axis & 1) ? sizes : box)[axis] = 1;
  const SumRule rule = SumRule::of(zeros, scale, box.volume());
  for (uint32_t n = 0; n < batches; ++n) {
    // Widened before the multiplication, so that the table offset cannot wrap in 32 bits.
    void* const* out_table = out.block_table + size_t{n} * out_entries_per_batch;
    if constexpr (kCase == 6) {
      // The first 128 bytes of each output block: the results at the first pixel, zeros around them.
      for (uint32_t block = 0; block < out.depth_blocks; ++block) std::memset(out_table[block], 0, 128);
    }
    // The tables are already moved on to batch n, so the maps get a batch stride of 0.
    sum_boxes<Code>(
        AddressMap::blocked(out_table, kFormat, batch_strides(out, 0)),
        AddressMap::blocked(in.block_table + size_t{n} * in_entries_per_batch, kFormat, batch_strides(in, 0)), sizes,
        box, rule);
  }
}

// Here the batch is the reduced axis: the box runs over the batches, and the input's stride of
// in_entries_per_batch finds the same position in each. With 3 batches of 40 entries, a block at
// entry 5 is summed with those at 45 and 85. The output strides come from the arguments instead of
// from the output's descriptor.
template <typename Code>
void sum_batches(const crouton_desc& out, const crouton_desc& in, uint32_t batches, uint32_t out_entries_per_row,
                 uint32_t out_depth_blocks, uint32_t in_entries_per_batch, ZeroPair zeros, PackedScale scale) {
  constexpr BlockFormat kFormat = kCroutonOf<Code>;
  sum_boxes<Code>(AddressMap::blocked(out.block_table, kFormat, {0, out_entries_per_row, out_depth_blocks, 1}),
                  AddressMap::blocked(in.block_table, kFormat, batch_strides(in, in_entries_per_batch)), in.sizes(),
                  {batches, 1, 1, 1}, SumRule::of(zeros, scale, batches));
}

// The raw data is cast without a check of its type or size, so the caller answers for both and for
// the view fitting the tensors.
template <typename Code>
void sum_flat(Tensor& out, const Tensor& in, const ReductionExtents& view, ZeroPair zeros, PackedScale scale) {
  sum_view(static_cast<Code*>(out.raw_data()), static_cast<const Code*>(in.raw_data()), view,
           SumRule::of(zeros, scale, view.reduced()));
}

}  // namespace

// In these entries the number is the mask of reduced axes, 2 height, 4 width, 6 both and 8 depth,
// while outs and ins are the block table entries from one batch to the next.
void sorvik_reduce_sum_u8_case_2(const crouton_desc& out, const crouton_desc& in, uint32_t batches, uint32_t outs,
                                 uint32_t ins, ZeroPair zeros, PackedScale scale) {
  sum_case<uint8_t, 2>(out, in, batches, outs, ins, zeros, scale);
}
void sorvik_reduce_sum_u8_case_4(const crouton_desc& out, const crouton_desc& in, uint32_t batches, uint32_t outs,
                                 uint32_t ins, ZeroPair zeros, PackedScale scale) {
  sum_case<uint8_t, 4>(out, in, batches, outs, ins, zeros, scale);
}
void sorvik_reduce_sum_u8_case_6(const crouton_desc& out, const crouton_desc& in, uint32_t batches, uint32_t outs,
                                 uint32_t ins, ZeroPair zeros, PackedScale scale) {
  sum_case<uint8_t, 6>(out, in, batches, outs, ins, zeros, scale);
}
void sorvik_reduce_sum_u8_case_8(const crouton_desc& out, const crouton_desc& in, uint32_t batches, uint32_t outs,
                                 uint32_t ins, ZeroPair zeros, PackedScale scale) {
  sum_case<uint8_t, 8>(out, in, batches, outs, ins, zeros, scale);
}
void sorvik_reduce_sum_u16_case_2(const crouton_desc& out, const crouton_desc& in, uint32_t batches, uint32_t outs,
                                  uint32_t ins, ZeroPair zeros, PackedScale scale) {
  sum_case<uint16_t, 2>(out, in, batches, outs, ins, zeros, scale);
}
void sorvik_reduce_sum_u16_case_4(const crouton_desc& out, const crouton_desc& in, uint32_t batches, uint32_t outs,
                                  uint32_t ins, ZeroPair zeros, PackedScale scale) {
  sum_case<uint16_t, 4>(out, in, batches, outs, ins, zeros, scale);
}
void sorvik_reduce_sum_u16_case_6(const crouton_desc& out, const crouton_desc& in, uint32_t batches, uint32_t outs,
                                  uint32_t ins, ZeroPair zeros, PackedScale scale) {
  sum_case<uint16_t, 6>(out, in, batches, outs, ins, zeros, scale);
}
void sorvik_reduce_sum_u16_case_8(const crouton_desc& out, const crouton_desc& in, uint32_t batches, uint32_t outs,
                                  uint32_t ins, ZeroPair zeros, PackedScale scale) {
  sum_case<uint16_t, 8>(out, in, batches, outs, ins, zeros, scale);
}

// Summing over batches needs the output's row and depth strides as arguments, so this case has a
// signature of its own.
void sorvik_reduce_sum_u8_case_1(const crouton_desc& out, const crouton_desc& in, uint32_t batches,
                                 uint32_t out_entries_per_row, uint32_t out_depth_blocks, uint32_t in_entries_per_batch,
                                 ZeroPair zeros, PackedScale scale) {
  sum_batches<uint8_t>(out, in, batches, out_entries_per_row, out_depth_blocks, in_entries_per_batch, zeros, scale);
}
void sorvik_reduce_sum_u16_case_1(const crouton_desc& out, const crouton_desc& in, uint32_t batches,
                                  uint32_t out_entries_per_row, uint32_t out_depth_blocks,
                                  uint32_t in_entries_per_batch, ZeroPair zeros, PackedScale scale) {
  sum_batches<uint16_t>(out, in, batches, out_entries_per_row, out_depth_blocks, in_entries_per_batch, zeros, scale);
}

// With p0 to p4 of 2, 3, 4, 5 and 6, the output has 2 * 4 * 6 = 48 codes, each the sum of 3 * 5 =
// 15 input codes.
void reduce_sum_flat_u8(Tensor& out, const Tensor& in, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                        ZeroPair zeros, PackedScale scale) {
  sum_flat<uint8_t>(out, in, {.outer = p0, .first = p1, .middle = p2, .second = p3, .inner = p4}, zeros, scale);
}
void reduce_sum_flat_u16(Tensor& out, const Tensor& in, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                         ZeroPair zeros, PackedScale scale) {
  sum_flat<uint16_t>(out, in, {.outer = p0, .first = p1, .middle = p2, .second = p3, .inner = p4}, zeros, scale);
}
// No outermost extent is passed, so the work is the same as in the flat entry.
void reduce_sum_5d_u8(Tensor& out, const Tensor& in, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                      ZeroPair zeros, PackedScale scale) {
  reduce_sum_flat_u8(out, in, p0, p1, p2, p3, p4, zeros, scale);
}
void reduce_sum_5d_u16(Tensor& out, const Tensor& in, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                       ZeroPair zeros, PackedScale scale) {
  reduce_sum_flat_u16(out, in, p0, p1, p2, p3, p4, zeros, scale);
}
void reduce_sum_flat_u8_inner1(Tensor& out, const Tensor& in, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3,
                               ZeroPair zeros, PackedScale scale) {
  reduce_sum_flat_u8(out, in, p0, p1, p2, p3, 1, zeros, scale);
}
void reduce_sum_flat_u16_inner1(Tensor& out, const Tensor& in, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3,
                                ZeroPair zeros, PackedScale scale) {
  reduce_sum_flat_u16(out, in, p0, p1, p2, p3, 1, zeros, scale);
}
// Only this form and its 16-bit twin take an outermost reduced extent. It counts towards the codes
// behind each output, and so towards the input zeros that the rule removes.
void reduce_sum_5d_u8_inner1(Tensor& out, const Tensor& in, uint32_t m, uint32_t p0, uint32_t p1, uint32_t p2,
                             uint32_t p3, ZeroPair zeros, PackedScale scale) {
  sum_flat<uint8_t>(out, in, {.outermost = m, .outer = p0, .first = p1, .middle = p2, .second = p3}, zeros, scale);
}
void reduce_sum_5d_u16_inner1(Tensor& out, const Tensor& in, uint32_t m, uint32_t p0, uint32_t p1, uint32_t p2,
                              uint32_t p3, ZeroPair zeros, PackedScale scale) {
  sum_flat<uint16_t>(out, in, {.outermost = m, .outer = p0, .first = p1, .middle = p2, .second = p3}, zeros, scale);
}

// The scale should come from sum_scale with the same depth as its count, since the left shift that
// still fits 32 bits depends on it.
void sorvik_reducesum_depth_u8(uint8_t* out, const crouton_desc& in, ZeroPair zeros, PackedScale scale) {
  sum_depths(out, in.map(kCrouton8), in.sizes(), DepthSumRule::of(zeros, scale, in.depth));
}

}  // namespace kivra
