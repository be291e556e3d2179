// Sums of quantized codes over some axes, requantized to the output's scale and zero in the same pass.
//
// The sums are exact whatever their count. A sum S of N codes becomes
//
//   t = round((S << left_shift) * mantissa / 2^15)      (the rounding of a doubling multiply: a half rounds up)
//   out = (t + (out_zero << right_shift) - floor(N * in_zero * mantissa * 2^left_shift / 2^15)
//          + 2^(right_shift - 1)) >> right_shift
//
// saturated to the output's codes, and only there: where a sum of very many codes would overflow 32 bits on the way,
// it keeps its value; the depth sums of a few channels into a flat row subtract their zero first and
// add the output's zero last. The general rules take address maps and views; the named entries below them take the
// arguments that the host's kernels take, one batch or one call each.
#pragma once

#include <cstdint>

#include "kernels/address_map.h"
#include "kernels/crouton.h"
#include "kernels/index4.h"
#include "kernels/scale_formats.h"
#include "ops/reduce/view_walk.h"
#include "tensors/tensor.h"

namespace kivra {

// The requantization of sums of `count` codes.
struct SumRule {
  int32_t mantissa;
  int left_shift;
  int right_shift;
  int64_t offset;  // out_zero << right_shift, less the input zero's share of every sum

  static SumRule of(ZeroPair zeros, PackedScale scale, uint64_t count);

  template <typename Code>
  Code operator()(uint64_t sum) const;
};

// The same for the depth sums, whose zeros come in at the ends.
struct DepthSumRule {
  int32_t mantissa;
  int left_shift;
  int right_shift;
  int32_t in_zero;
  int32_t out_zero;
  uint32_t channels;

  static DepthSumRule of(ZeroPair zeros, PackedScale scale, uint32_t channels);
  uint8_t operator()(uint64_t sum) const;
};

// The sums of a view's groups, and of boxes, requantized by the rule.
template <typename Code>
void sum_view(Code* out, const Code* in, const ReductionExtents& view, const SumRule& rule);

// Each element of an output of `sizes` is the sum of the box of `box` at its index in the input.
template <typename Code>
void sum_boxes(const AddressMap& out, const AddressMap& in, const Index4& sizes, const Index4& box,
               const SumRule& rule);

// The channels of each pixel, into bytes in row-major order of the pixels.
void sum_depths(uint8_t* out, const AddressMap& in, const Index4& sizes, const DepthSumRule& rule);

// The factor that takes sums of `count` codes to the output's scale, in the packed form: rounded to 15 bits, and
// for a factor below 1/2 shifted left first by as much as the count leaves room for (beyond `headroom_bits`
// leading zeros of the count) and the factor's exponent allows (down to `lowest_exponent`, biased).
struct SumScaleLimits {
  int headroom_bits;
  int lowest_exponent;
};
inline constexpr SumScaleLimits kSumScale8{9, 103}, kSumScale16{17, 111}, kDepthSumScale{9, 95};
PackedScale sum_scale(float factor, uint32_t count, SumScaleLimits limits);

// ---- Named entries ----

// Blocked tensors, one kind of reduction each: 1 over the batches, 2 the rows, 4 the columns, 6 rows and columns, 8
// the channels. The descriptors are of the first batch; each further batch starts that many table entries on.
using CaseSumKernel = void(const crouton_desc& out, const crouton_desc& in, uint32_t batches,
                           uint32_t out_entries_per_batch, uint32_t in_entries_per_batch, ZeroPair zeros,
                           PackedScale scale);
CaseSumKernel sorvik_reduce_sum_u8_case_2, sorvik_reduce_sum_u8_case_4, sorvik_reduce_sum_u8_case_6,
    sorvik_reduce_sum_u8_case_8, sorvik_reduce_sum_u16_case_2, sorvik_reduce_sum_u16_case_4,
    sorvik_reduce_sum_u16_case_6, sorvik_reduce_sum_u16_case_8;

// The sum over the batches, into one batch.
using BatchSumKernel = void(const crouton_desc& out, const crouton_desc& in, uint32_t batches,
                            uint32_t out_entries_per_row, uint32_t out_depth_blocks, uint32_t in_entries_per_batch,
                            ZeroPair zeros, PackedScale scale);
BatchSumKernel sorvik_reduce_sum_u8_case_1, sorvik_reduce_sum_u16_case_1;

// Flat tensors viewed as [p0][p1][p2][p3][p4], summed over p1 and p3 into [p0][p2][p4].
using ViewSumKernel = void(Tensor& out, const Tensor& in, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3,
                           uint32_t p4, ZeroPair zeros, PackedScale scale);
ViewSumKernel reduce_sum_flat_u8, reduce_sum_flat_u16, reduce_sum_5d_u8, reduce_sum_5d_u16;

// The same with an inner count of 1.
using InnerOneSumKernel = void(Tensor& out, const Tensor& in, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3,
                               ZeroPair zeros, PackedScale scale);
InnerOneSumKernel reduce_sum_flat_u8_inner1, reduce_sum_flat_u16_inner1;

// 5-D tensors viewed as [m][p0][p1][p2][p3], summed over m, p1 and p3 into [p0][p2].
using OutermostSumKernel = void(Tensor& out, const Tensor& in, uint32_t m, uint32_t p0, uint32_t p1, uint32_t p2,
                                uint32_t p3, ZeroPair zeros, PackedScale scale);
OutermostSumKernel reduce_sum_5d_u8_inner1, reduce_sum_5d_u16_inner1;

// One to four channels of each pixel of one batch of 8-bit blocks, into one byte per pixel.
void sorvik_reducesum_depth_u8(uint8_t* out, const crouton_desc& in, ZeroPair zeros, PackedScale scale);

}  // namespace kivra
