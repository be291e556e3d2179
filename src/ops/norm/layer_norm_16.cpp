// Layer normalization of 16-bit blocks: the moments of every token, gamma and beta as the normalize takes them, and the
// normalize in fixed point from the norm values of norm_values.cpp; and the older forms that carry the statistics,
// gamma and beta as reals.

#include <algorithm>
#include <cmath>

#include "kernels/arithmetic.h"
#include "kernels/extended_float.h"
#include "kernels/fixed_point.h"
#include "ops/norm/layer_norm_rows.h"
#include "ops/norm/norm_kernels.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// Compares only the four axis sizes. Whether the shape suits the kernel at all is checked apart
// from this by is_token_band or is_token_row, so callers need both tests.
template <typename Code>
bool same_sizes(const Tensor& a, const Tensor& b) {
  for (size_t axis = 0; axis < 4; ++axis) {
    if (a.dim(axis) != b.dim(axis)) return false;
  }
  return true;
}

// Both fields need 64 bits: one squared code can reach 65535^2 = 4294836225, just below 2^32, so
// two channels may already overflow a 32-bit sum of squares.
struct WideMoments {
  uint64_t sum;
  uint64_t squares;
};

// Reads batch 0 only and sums the raw codes, with no zero point taken off. A depth of 0 gives two
// zeros.
WideMoments pixel_moments16(const View<const uint16_t>& codes, Coord h, Coord w, Coord depth) {
  WideMoments moments{0, 0};
  for (Coord d = 0; d < depth; ++d) {
    const uint64_t x = codes(0, h, w, d);
    moments.sum += x;
    moments.squares += x * x;
  }
  return moments;
}

// Splits one token's moments over three rows: the sum, then the low and the high 32 bits of the
// squares. Squares of 2^32 + 5 give 5 in row 1 and 1 in row 2, and a reader must take both words
// as unsigned to join them again. The caller decides how a sum too large for its word is narrowed.
void set_wide(const RowWords<int32_t>& rows, size_t token, uint32_t sum, uint64_t squares) {
  rows.at(0, token) = static_cast<int32_t>(sum);
  rows.at(1, token) = static_cast<int32_t>(static_cast<uint32_t>(squares));
  rows.at(2, token) = static_cast<int32_t>(static_cast<uint32_t>(squares >> 32));
}

// Tokens in width order; the sums saturate at 2^31 - 1 and tokens past the width get zero words.
GraphStatus moments16(FlatTensor<int32_t>& out, const TensorOf<uint16_t>& in) {
  if (!is_token_row(in)) return GraphStatus::ShapeMismatch;
  const Coord width = in.dim(2), depth = in.dim(3);
  const size_t words = round_up<size_t>(width, kTokenChunk);
  const RowWords rows(out);
  if (!rows.holds(3, words)) return GraphStatus::ShapeMismatch;
  // Cleared up to the rounded word count, not just the width, since the loop below writes only the
  // words of real tokens.
  for (size_t row = 0; row < 3; ++row) std::fill_n(rows.row(row), words, 0);
  const View<const uint16_t> codes(in);
  for (Coord w = 0; w < width; ++w) {
    const WideMoments m = pixel_moments16(codes, 0, w, depth);
    // The clamp keeps the stored word from turning negative. With every code at 65535, 32768
    // channels sum to 2147450880 and still fit, while one more channel reaches the limit.
    set_wide(rows, w, static_cast<uint32_t>(std::min<uint64_t>(m.sum, INT32_MAX)), m.squares);
  }
  return GraphStatus::Ok;
}

// Tokens of blocks of four columns, a block column's 32 words holding rows 0 to 7 whatever the height.
GraphStatus moments16_reshaped(FlatTensor<int32_t>& out, const TensorOf<uint16_t>& in) {
  if (!is_token_band(in)) return GraphStatus::ShapeMismatch;
  const Coord height = in.dim(1), width = in.dim(2), depth = in.dim(3);
  // A started block column counts in full: a width of 5 gives two columns and so 64 words in each
  // row.
  const size_t words = 32 * ((width + 3) / 4);
  const RowWords rows(out);
  if (!rows.holds(3, words)) return GraphStatus::ShapeMismatch;
  // With aligned blocks the named entry gets batch 0's block descriptor and the three output rows
  // in the order that set_wide uses. This path returns before the zero fill below, which serves
  // only the walk through the view.
  if (const BlockGrid grid(in); grid.is_aligned()) {
    const crouton_desc desc = grid.batch(0);
    layernorm2d_reshaped_moments_h_crouton(reinterpret_cast<uint32_t*>(rows.row(0)),
                                           reinterpret_cast<uint32_t*>(rows.row(1)),
                                           reinterpret_cast<uint32_t*>(rows.row(2)), desc);
    return GraphStatus::Ok;
  }
  // The walk writes only tokens inside the height and width, so the words of absent rows and
  // columns have to be cleared beforehand.
  for (size_t row = 0; row < 3; ++row) std::fill_n(rows.row(row), words, 0);
  const View<const uint16_t> codes(in);
  for (Coord h = 0; h < height; ++h) {
    for (Coord w = 0; w < width; ++w) {
      const WideMoments m = pixel_moments16(codes, h, w, depth);
      set_wide(rows, reshaped_token16(h, w), static_cast<uint32_t>(m.sum), m.squares);
    }
  }
  return GraphStatus::Ok;
}

// gamma less its zero, saturated to 16 bits: twice in a row for the pairs of columns that the normalize multiplies,
// or once in the flat form.
template <typename Code, bool kTwice>
GraphStatus adjust_gamma16(FlatTensor<int16_t>& out, const FlatTensor<Code>& gamma) {
  const size_t channels = gamma.dim(3), copies = kTwice ? 2 : 1;
  // The channel count comes from the last axis, so it is checked against the elements really held
  // before any are read, and the output must have room for every copy.
  if (channels > gamma.element_count() || out.element_count() < copies * channels) return GraphStatus::ShapeMismatch;
  const int32_t offset = gamma.interface_offset();
  for (size_t d = 0; d < channels; ++d) {
    // The difference is taken in 64 bits, so no zero point can overflow it before the saturation.
    // A gamma of 200 with zero 128 gives 72.
    const auto value = saturate_cast<int16_t>(int64_t{gamma.data()[d]} - offset);
    // With two copies, channel 3 fills elements 6 and 7, which is where normalize16 looks with 2 *
    // d + w % 2.
    for (size_t copy = 0; copy < copies; ++copy) out.data()[copies * d + copy] = value;
  }
  return GraphStatus::Ok;
}

// (beta - zero) * s_beta / s_out in double precision, halves away from zero, plus z_out, saturated to 32 bits as a
// whole (so that a beta far past the words keeps its side whatever the zero); a negative z_out gives every channel the
// largest word.
template <typename Code>
GraphStatus adjust_beta16(FlatTensor<int32_t>& out, const FlatTensor<Code>& beta, const Tensor& out_zero,
                          const Tensor& out_scale) {
  const size_t channels = beta.dim(3);
  if (channels > beta.element_count() || out.element_count() < channels) return GraphStatus::ShapeMismatch;
  // The zero passes through a float, which holds integers exactly up to 2^24 in magnitude.
  const auto zero = truncate_to<int32_t>(static_cast<float>(scalar<int32_t>(out_zero)));
  // Taken once in double precision, so that each channel costs one multiplication and one rounding
  // to a word.
  const double factor = static_cast<double>(beta.interface_scale()) / static_cast<double>(scalar<float>(out_scale));
  const int64_t offset = beta.interface_offset();
  for (size_t d = 0; d < channels; ++d) {
    const double v = factor * static_cast<double>(int64_t{beta.data()[d]} - offset);
    // Adding a half with v's own sign and then truncating rounds halves outward: 2.5 becomes 3 and
    // -2.5 becomes -3. The bound of 2^40 keeps the conversion within 64 bits, yet lies so far past
    // 32 bits that adding the zero can't bring an out-of-range beta back in.
    const auto words = truncate_to<int64_t>(std::clamp(v + std::copysign(0.5, v), -0x1p40, 0x1p40));
    out.data()[d] = zero < 0 ? 0x7FFFFFFF : saturate_cast<int32_t>(words + zero);
  }
  return GraphStatus::Ok;
}

// 32768 (x - mean) * gamma * m * 2^e / 2^31, rounded half up in integers, plus beta.
inline uint16_t normalized_code16(uint16_t x, int16_t gamma, int32_t beta, int32_t neg_mean, uint16_t multiplier,
                                  int32_t shift) {
  // neg_mean carries the same factor of 32768 as the code. For x = 1000 and a mean of 900 it is
  // -29491200, and the result is 3276800, or 100 * 32768. The sum is formed in 64 bits and then
  // saturated, because a positive neg_mean can push it past 32.
  const int32_t centred = saturate_cast<int32_t>(int64_t{x} * 32768 + neg_mean);
  // Fits 32 bits even at the extremes, as 32768 * 65535 = 2147450880 is below 2^31. The product on
  // the next line therefore stays within 2^62 in magnitude.
  const int32_t gain = int32_t{gamma} * multiplier;
  const int64_t product = int64_t{centred} * gain;
  if (shift <= 30) {
    // Shifting one place less than the full 31 - e leaves a single fraction bit for the + 1 to
    // round. With centred 3276800, gamma 64, multiplier 32768 and e = 0, the shift by 30 gives
    // 6400 and q is 3200. The shift count is formed in 64 bits, so a very negative e can't
    // overflow it.
    const int32_t q = saturate_cast<int32_t>((shift_right(product, int64_t{30} - shift) + 1) >> 1);
    return saturate_cast<uint16_t>(saturating_add(q, beta));
  }
  // From 31 places on nothing is rounded off, and q is the product shifted left by e - 31. Bounded to +-2^31 first,
  // which saturates alike, the product shifts within 64 bits; past 31 places every product but 0 saturates.
  const int64_t bounded = std::clamp<int64_t>(product, -(int64_t{1} << 31), int64_t{1} << 31);
  // The shift is capped at 31 places, so the largest bounded value reaches 2^62 and no more. A
  // product of 3 with e = 33 gives 3 << 2 = 12.
  const int32_t q = saturate_cast<int32_t>(bounded << std::min(shift - 31, 31));
  return saturate_cast<uint16_t>(saturating_add(q, beta));
}

// Takes each token's negated mean, multiplier and shift from rows 0, 1 and 2 of the norm values,
// at the same token index that moments16_reshaped writes to. Beta must already include the
// output's zero, since none is added here.
GraphStatus normalize16(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in, const FlatTensor<int32_t>& norm_values,
                        const FlatTensor<int16_t>& gamma, const FlatTensor<int32_t>& beta) {
  if (!is_token_band(in) || !same_sizes<uint16_t>(out, in)) return GraphStatus::ShapeMismatch;
  const Coord height = in.dim(1), width = in.dim(2), depth = in.dim(3);
  const RowWords values(norm_values);
  // Gamma needs two elements a channel, so the output of the flat adjust_gamma16, sized for one
  // copy, is turned away here.
  if (!values.holds(3, 32 * ((width + 3) / 4)) || gamma.element_count() < 2 * size_t(depth) ||
      beta.element_count() < size_t(depth)) {
    return GraphStatus::ShapeMismatch;
  }
  const View<const uint16_t> codes(in);
  const View<uint16_t> results(out);
  for (Coord h = 0; h < height; ++h) {
    for (Coord w = 0; w < width; ++w) {
      const size_t token = reshaped_token16(h, w);
      const int32_t neg_mean = values.at(0, token), shift = values.at(2, token);
      // Only the low 16 bits count, read as unsigned: a multiplier of 0x8000 or more must stay
      // positive.
      const auto multiplier = static_cast<uint16_t>(values.at(1, token));
      for (Coord d = 0; d < depth; ++d) {
        // Even columns read the first copy of a channel's gamma and odd columns the second.
        results(0, h, w, d) = normalized_code16(codes(0, h, w, d), gamma.data()[2 * d + w % 2], beta.data()[d],
                                                neg_mean, multiplier, shift);
      }
    }
  }
  return GraphStatus::Ok;
}

// ---- The older forms, whose gamma and beta are extended floats of gamma / s_out and beta / s_out + z_out

template <bool kBeta>
GraphStatus adjust_real(FlatTensor<int32_t>& out, const FlatTensor<float>& in, const Tensor& zero_or_scale,
                        const Tensor& scale_or_none) {
  if (out.element_count() < in.element_count()) return GraphStatus::ShapeMismatch;
  // The scale sits in a different argument for each form: beta's comes after its zero, gamma's is
  // the first of the two.
  const float reciprocal = 1.0f / scalar<float>(kBeta ? scale_or_none : zero_or_scale);
  const float zero = kBeta ? static_cast<float>(scalar<int32_t>(zero_or_scale)) : 0.0f;
  for (size_t i = 0; i < in.element_count(); ++i) {
    const float v = in.data()[i] * reciprocal;
    // The words hold extended-float bit patterns, not integers, and normalize_real decodes them
    // with from_extended_float. A beta of 0.5 with scale 0.25 and zero 10 is stored as 12.0, so
    // the zero is already inside beta when the normalize adds it.
    out.data()[i] = static_cast<int32_t>(to_extended_float(kBeta ? v + zero : v));
  }
  return GraphStatus::Ok;
}

// The scale is passed twice only to fill both parameters; the gamma form never reads the second.
GraphStatus adjust_gamma_real(FlatTensor<int32_t>& out, const FlatTensor<float>& in, const Tensor& out_scale) {
  return adjust_real<false>(out, in, out_scale, out_scale);
}

GraphStatus adjust_beta_real(FlatTensor<int32_t>& out, const FlatTensor<float>& in, const Tensor& out_zero,
                             const Tensor& out_scale) {
  return adjust_real<true>(out, in, out_zero, out_scale);
}

// Where a token's mean and reciprocal deviation lie, and how they are stored.
enum class TokenOrder { kSplat, kReshaped8, kReshaped16 };

// The word within a row where pixel (h, w) finds its statistics. The splat order depends on the
// column alone, the reshaped orders on both coordinates.
size_t token_word(TokenOrder order, Coord h, Coord w) {
  switch (order) {
    case TokenOrder::kSplat:
      return kSplatWords * w;
    case TokenOrder::kReshaped8:
      return reshaped_token8(h, w);
    case TokenOrder::kReshaped16:
      return reshaped_token16(h, w);
  }
  return 0;
}

// The row length that token_word's indices need, with started blocks counted whole. A width of 9
// takes 2 * 64 = 128 words in the 8-bit reshaped order and 3 * 32 = 96 in the 16-bit one.
size_t token_words(TokenOrder order, Coord width) {
  switch (order) {
    case TokenOrder::kSplat:
      return kSplatWords * width;
    case TokenOrder::kReshaped8:
      return 64 * ((width + 7) / 8);
    case TokenOrder::kReshaped16:
      return 32 * ((width + 3) / 4);
  }
  return 0;
}

// (x - mean) * (gamma * rstd) + beta, rounded half up.
template <typename Code, TokenOrder kOrder, bool kExtendedStatistics>
GraphStatus normalize_real(TensorOf<Code>& out, const TensorOf<Code>& in, const FlatTensor<int32_t>& norm_values,
                           const FlatTensor<int32_t>& gamma, const FlatTensor<int32_t>& beta) {
  const bool shape_fits = kOrder == TokenOrder::kSplat && sizeof(Code) == 1 ? is_token_row(in) : is_token_band(in);
  if (!shape_fits || !same_sizes<Code>(out, in)) return GraphStatus::ShapeMismatch;
  const Coord height = in.dim(1), width = in.dim(2), depth = in.dim(3);
  const RowWords values(norm_values);
  if (!values.holds(2, token_words(kOrder, width)) || gamma.element_count() < size_t(depth) ||
      beta.element_count() < size_t(depth)) {
    return GraphStatus::ShapeMismatch;
  }
  // Both encodings arrive in int32 words, and nothing in the data tells them apart, so the
  // template argument has to match whatever produced the norm values.
  const auto statistic = [&](size_t row, size_t word) {
    const auto bits = static_cast<uint32_t>(values.at(row, word));
    return kExtendedStatistics ? from_extended_float(bits) : std::bit_cast<float>(bits);
  };
  const View<const Code> codes(in);
  const View<Code> results(out);
  for (Coord h = 0; h < height; ++h) {
    for (Coord w = 0; w < width; ++w) {
      const size_t token = token_word(kOrder, h, w);
      const float mean = statistic(0, token), rstd = statistic(1, token);
      for (Coord d = 0; d < depth; ++d) {
        const float g = from_extended_float(static_cast<uint32_t>(gamma.data()[d]));
        const float b = from_extended_float(static_cast<uint32_t>(beta.data()[d]));
        // Gamma and the reciprocal deviation are multiplied first. Float products depend on their
        // grouping, so regrouping could move a result that lies near a rounding boundary. With x =
        // 130, mean 120, g = 2, rstd = 0.5 and b = 128, v is 138.
        const float v = (static_cast<float>(codes(0, h, w, d)) - mean) * (g * rstd) + b;
        // The rounding helper works to the 16-bit range, so 8-bit codes need this further limit:
        // 300 becomes 255.
        results(0, h, w, d) =
            static_cast<Code>(std::min<uint32_t>(code16_half_up(v), std::numeric_limits<Code>::max()));
      }
    }
  }
  return GraphStatus::Ok;
}

// The reshaped 16-bit form goes block column by block column through the named entry where the blocks start at the
// first element.
GraphStatus normalize16_real_reshaped(TensorOf<uint16_t>& out, const TensorOf<uint16_t>& in,
                                      const FlatTensor<int32_t>& norm_values, const FlatTensor<int32_t>& gamma,
                                      const FlatTensor<int32_t>& beta) {
  const BlockGrid out_grid(out), in_grid(in);
  const uint32_t height = in.dim(1), width = in.dim(2), depth = in.dim(3);
  // A started block counts whole: a depth of 40 makes two blocks, so the entry needs 64 gammas and
  // 64 betas.
  const size_t depth_blocks = (depth + 31) / 32;
  // The entry also does the padding channels of the last depth block, so it needs their gamma and beta.
  if (!out_grid.is_aligned() || !in_grid.is_aligned() || gamma.element_count() < 32 * depth_blocks ||
      beta.element_count() < 32 * depth_blocks) {
    // This return comes before the shape checks below, but normalize_real makes the same checks
    // itself. Its last argument is false because the entry's path also reads the statistics as
    // plain floats.
    return normalize_real<uint16_t, TokenOrder::kReshaped16, false>(out, in, norm_values, gamma, beta);
  }
  const RowWords values(norm_values);
  if (!is_token_band(in) || !same_sizes<uint16_t>(out, in) ||
      !values.holds(2, token_words(TokenOrder::kReshaped16, width))) {
    return GraphStatus::ShapeMismatch;
  }
  // From index 4 on, each byte holds the largest power of two not above its index, so 5 gives 4
  // and 100 gives 64; the first four bytes stay 0.
  static constexpr auto kBroadcast = [] {
    std::array<uint8_t, 128> table{};
    for (size_t i = 4; i < 128; ++i) table[i] = static_cast<uint8_t>(std::bit_floor(i));
    return table;
  }();
  const crouton_desc out_desc = out_grid.batch(0), in_desc = in_grid.batch(0);
  const auto* means = reinterpret_cast<const float*>(values.row(0));
  const auto* rstd = reinterpret_cast<const float*>(values.row(1));
  // One call for each block column of four tokens. The statistics advance by 32 words and the
  // block tables by one column's depth blocks, so a width of 10 makes three calls, with the means
  // at words 0, 32 and 64.
  for (uint32_t j = 0; j * 4 < width; ++j) {
    layernorm2d_normalize_h_crouton(out_desc.block_table + j * out_desc.depth_blocks,
                                    in_desc.block_table + j * in_desc.depth_blocks, means + 32 * j, rstd + 32 * j,
                                    reinterpret_cast<const uint32_t*>(gamma.data()),
                                    reinterpret_cast<const uint32_t*>(beta.data()), kBroadcast.data(), depth,
                                    std::min(2 * height, 16u), width > 2 ? 1 : 2);
  }
  return GraphStatus::Ok;
}

// Each signature is tied to a template instance that fixes code type, token order and statistics
// encoding. In the real-valued normalizes the 8-bit forms read extended floats and the 16-bit
// forms plain ones; a wrong pairing would still compile but misread the words.
constexpr OpVariant kVariants[] = {
    {op<moments16>, {"layernorm_q16_2d_moments@fi.cH", "layernorm_q16_2d_moments.tcm@Fi.CH"}, op_flags::kVector},
    {op<moments16_reshaped>,
     {"layernorm_q16_2d_moments_reshaped@fi.cH", "layernorm_q16_2d_moments_reshaped.tcm@Fi.CH"},
     op_flags::kVector},
    {op<adjust_gamma16<uint8_t, true>>, {"layernorm_2d_adjust_gamma_q16@fh.fB"}, op_flags::kPreparesConstants},
    {op<adjust_gamma16<int16_t, true>>, {"layernorm_2d_adjust_gamma_q16@fh*2"}, op_flags::kPreparesConstants},
    {op<adjust_gamma16<int16_t, false>>, {"layernorm_2d_adjust_gamma_q16.flat@fh*2"}, op_flags::kPreparesConstants},
    {op<adjust_beta16<uint8_t>>, {"layernorm_2d_adjust_beta_q16@fi.fB.{fi.ff,ni.nf}"}, op_flags::kPreparesConstants},
    {op<adjust_beta16<uint16_t>>, {"layernorm_2d_adjust_beta_q16@fi.fH.{fi.ff,ni.nf}"}, op_flags::kPreparesConstants},
    {op<adjust_beta16<int32_t>>, {"layernorm_2d_adjust_beta_q16@fi.fs.{fi.ff,ni.nf}"}, op_flags::kPreparesConstants},
    {op<normalize16>,
     {"layernorm_q16_2d_normalize_fixedpoint@cH*2.fi.fh.fi", "layernorm_q16_2d_normalize_fixedpoint.tcm@CH*2.Fi.Fh.Fi"},
     op_flags::kVector},
    {op<adjust_gamma_real>, {"layernorm_2d_adjust_gamma@fi.ff.nf"}, op_flags::kPreparesConstants},
    {op<adjust_beta_real>, {"layernorm_2d_adjust_beta@fi.ff.ni.nf"}, op_flags::kPreparesConstants},
    {op<normalize_real<uint8_t, TokenOrder::kSplat, true>>,
     {"layernorm_2d_normalize@cB*2.fi*3", "layernorm_2d_normalize.tcm@CB*2.Fi*3"},
     op_flags::kVector},
    {op<normalize_real<uint8_t, TokenOrder::kReshaped8, true>>,
     {"layernorm_2d_normalize_reshaped@cB*2.fi*3", "layernorm_2d_normalize_reshaped.tcm@CB*2.Fi*3"},
     op_flags::kVector},
    {op<normalize_real<uint16_t, TokenOrder::kSplat, false>>,
     {"layernorm_q16_2d_normalize@cH*2.fi*3", "layernorm_q16_2d_normalize.tcm@CH*2.Fi*3"},
     op_flags::kVector},
    {op<normalize16_real_reshaped>,
     {"layernorm_q16_2d_normalize_reshaped@cH*2.fi*3", "layernorm_q16_2d_normalize_reshaped.tcm@CH*2.Fi*3"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
