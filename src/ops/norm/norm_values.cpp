// The per-token values of a staged layer or RMS normalization, from one or more moments tensors whose rows are added
// first (so that the channels may be split over several moments ops): 32-bit rows with unsigned saturation, 64-bit
// ones with the carry of their low words. The first moments tensor's row stride gives the number of tokens.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "kernels/arithmetic.h"
#include "kernels/extended_float.h"
#include "kernels/float_math.h"
#include "ops/norm/layer_norm_rows.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using MomentsTensors = TensorList<const FlatTensor<int32_t>>;

// Reads several moments tensors as if they were one, adding their rows at each access instead of
// building a summed tensor. Nothing is cached, so reading a token twice adds it twice.
class MomentsList {
 public:
  MomentsList(const FlatTensor<int32_t>& first, MomentsTensors rest) : first_(first), rest_(rest) {}

  size_t tokens() const { return RowWords(first_).stride(); }

  // The others are measured against the first tensor's token count, not their own, so one with too
  // few tokens fails here. The ops call this before they read any row.
  bool hold(size_t rows) const {
    if (!RowWords(first_).holds(rows, tokens())) return false;
    return std::ranges::all_of(rest_, [&](const FlatTensor<int32_t>& t) { return RowWords(t).holds(rows, tokens()); });
  }

  // The total is held in 64 bits and clamped after each addition, so no step can wrap: 0xFFFFFFF0
  // + 0x20 gives 0xFFFFFFFF. A clamped total stays there, whatever is added later.
  uint32_t saturated(size_t row, size_t token) const {
    uint64_t total = word(first_, row, token);
    for (const FlatTensor<int32_t>& t : rest_) total = std::min<uint64_t>(total + word(t, row, token), UINT32_MAX);
    return static_cast<uint32_t>(total);
  }

  // Takes the low words from low_row and the high words from the row after it, so low_row + 2 rows
  // must be held. Low words 0xFFFFFFFF and 1 with zero high words add up to 2^32, the carry
  // landing in the high half.
  uint64_t wide(size_t low_row, size_t token) const {
    uint64_t total = pair(first_, low_row, token);
    for (const FlatTensor<int32_t>& t : rest_) total += pair(t, low_row, token);
    return total;
  }

 private:
  // The words are stored signed but are unsigned counts. The cast keeps a word from 2^31 on
  // positive, and keeps its sign from spreading over the high half when pair joins two words.
  static uint32_t word(const FlatTensor<int32_t>& t, size_t row, size_t token) {
    return static_cast<uint32_t>(RowWords(t).at(row, token));
  }
  static uint64_t pair(const FlatTensor<int32_t>& t, size_t row, size_t token) {
    return uint64_t{word(t, row + 1, token)} << 32 | word(t, row, token);
  }

  // Held by reference, so the first tensor must outlive the list; the ops keep the list as a local
  // of the call.
  const FlatTensor<int32_t>& first_;
  MomentsTensors rest_;
};

// The count arrives as a float; its fraction is dropped and the result is clamped to 32 bits, so
// 768.9 gives 768 and a negative count gives 0.
uint32_t channel_count(const Tensor& count) {
  return saturate_cast<uint32_t>(truncate_to<int64_t>(scalar<float>(count)));
}

// The epsilon in squared input codes.
float scaled_epsilon(const Tensor& epsilon, const Tensor& in_scale) {
  // A variance of real values is s^2 times the variance of their codes, so the epsilon is divided
  // by s^2 to be added to the latter: 0.01 at a scale of 0.5 becomes 0.04.
  const float s = scalar<float>(in_scale);
  return scalar<float>(epsilon) / (s * s);
}

// ---- 8-bit layer norm, fixed point

struct Factors8 {
  // Minus the mean in 64ths of a code, modulo 2^16, the same 16 bits in both halves of the word.
  uint32_t neg_mean_pair;
  // With the shift it stands for the factor r = multiplier * 2^(shift - 16); it fits 16 bits.
  uint32_t multiplier;
  int32_t shift;
};

// Made once an op, for the token count and the constants that all tokens share.
class Factors8Maker {
 public:
  // The weights carry 1 / n^2, because the numerator they are applied to is n^2 times the
  // variance. The gain is folded into the multiplier, so the factors already lead to output codes.
  Factors8Maker(uint32_t count, float epsilon, float gain)
      : count_(count),
        inverse_(1.0f / static_cast<float>(count)),
        weights_(piece_weights(1.0f / (static_cast<float>(count) * static_cast<float>(count)))),
        epsilon_(epsilon),
        gain_(gain) {}

  Factors8 operator()(uint32_t sum, uint32_t squares) const {
    // The numerator is n * Σx² - (Σx)², formed in integers so that two nearly equal floats are
    // never subtracted. For n = 4, Σx = 40 and Σx² = 500 it is 400, and 400 / 16 gives the
    // variance 25.
    const uint64_t numerator = exact_variance_numerator(count_, sum, squares);
    const float variance = from_pieces(numerator, weights_);
    const float mean = static_cast<float>(static_cast<int32_t>(sum)) * inverse_;
    const float r = inverse_sqrt<2>(variance + epsilon_) * gain_;
    // Brings r below 1 before it is scaled to 16 bits: r = 3 has the biased exponent 128, so the
    // shift is 2 and the multiplier 0.75 * 65536 = 49152. An r of up to 1 keeps shift 0, so a
    // small r has fewer significant bits.
    const int32_t shift = r > 1.0f ? biased_exponent(r) - 126 : 0;
    // 2^(16 - shift) is a normal float for every shift, so the product is r scaled exactly, as ldexp would give it.
    const float unit = std::bit_cast<float>(static_cast<uint32_t>(16 - shift + 127) << 23);
    // r = 1 keeps shift 0 and would give 65536, which saturates to 65535; a negative r, from a
    // negative gain, gives 0.
    const uint32_t multiplier = saturate_cast<uint16_t>(std::max<int64_t>(truncate_to<int64_t>(r * unit), 0));
    // A mean of 8-bit codes is at most 255, and 64 * 255 = 16320 fits easily. A mean of 100.5
    // gives 6432, and its negation modulo 2^16 is 59104.
    const auto scaled_mean = static_cast<uint16_t>(std::max(truncate_to<int32_t>(64.0f * mean), 0));
    const auto negated = static_cast<uint16_t>(-scaled_mean);
    return {uint32_t{negated} << 16 | negated, multiplier, shift};
  }

 private:
  uint32_t count_;
  float inverse_;
  PieceWeights weights_;
  float epsilon_, gain_;
};

// Writes three rows: the negated mean pair, the multiplier and the shift. The reshaped form stores
// one word a token, the plain form repeats it over kSplatWords words, and the size check has to
// follow the same choice.
template <bool kReshaped>
GraphStatus norm_values8(FlatTensor<int32_t>& out, const Tensor& epsilon, const Tensor& count, const Tensor& in_scale,
                         const Tensor& out_scale, const Tensor& gamma_scale, const FlatTensor<int32_t>& first,
                         MomentsTensors rest) {
  const MomentsList moments(first, rest);
  const size_t tokens = moments.tokens();
  const RowWords rows(out);
  if (!moments.hold(2) || !rows.holds(3, kReshaped ? tokens : tokens * kSplatWords)) return GraphStatus::ShapeMismatch;
  const float eps = scaled_epsilon(epsilon, in_scale);
  const float gain = scalar<float>(gamma_scale) / scalar<float>(out_scale);
  const Factors8Maker factors8(channel_count(count), eps, gain);
  for (size_t t = 0; t < tokens; ++t) {
    // Both sums are single 32-bit rows. Squares of 8-bit codes are at most 65025, so the second
    // stays exact up to 66051 channels and saturates beyond that.
    const Factors8 f = factors8(moments.saturated(0, t), moments.saturated(1, t));
    const size_t first_word = kReshaped ? t : t * kSplatWords;
    const size_t words = kReshaped ? 1 : kSplatWords;
    std::fill_n(&rows.at(0, first_word), words, static_cast<int32_t>(f.neg_mean_pair));
    std::fill_n(&rows.at(1, first_word), words, static_cast<int32_t>(f.multiplier));
    std::fill_n(&rows.at(2, first_word), words, f.shift);
  }
  return GraphStatus::Ok;
}

// ---- 16-bit layer norm, fixed point

constexpr int32_t kLowestMean16 = -2147450880;

// Writes, one word a token, minus the mean in units of 2^-15, the 16-bit multiplier and the shift.
// The input has Σx in row 0 and the low and high words of Σx² in rows 1 and 2, hence the three
// rows asked for.
GraphStatus norm_values16(FlatTensor<int32_t>& out, const Tensor& epsilon, const Tensor& count, const Tensor& in_scale,
                          const Tensor& out_scale, const Tensor& gamma_scale, const FlatTensor<int32_t>& first,
                          MomentsTensors rest) {
  const MomentsList moments(first, rest);
  const size_t tokens = moments.tokens();
  const RowWords rows(out);
  if (!moments.hold(3) || !rows.holds(3, tokens)) return GraphStatus::ShapeMismatch;
  const float eps = scaled_epsilon(epsilon, in_scale);
  const float gain = scalar<float>(gamma_scale) / scalar<float>(out_scale);
  const uint32_t n = channel_count(count);
  const float inverse = 1.0f / static_cast<float>(n);
  const PieceWeights weights = piece_weights(1.0f / (static_cast<float>(n) * static_cast<float>(n)));
  for (size_t t = 0; t < tokens; ++t) {
    const uint32_t sum = moments.saturated(0, t);
    const uint64_t squares = moments.wide(1, t);
    float mean, r;
    // With 16-bit codes n * Σx² is at most n^2 * 65535^2, so up to this count it stays below 2^64.
    if (n <= 65535) {
      const uint64_t numerator = exact_variance_numerator(n, sum, squares);
      // A float holds 24 bits, so a large sum would be rounded on conversion; its 16-bit halves
      // convert exactly. For a sum of 196610 and n = 4 the halves are 2 and 3, giving 0.5 + 49152
      // = 49152.5.
      mean = static_cast<float>(sum & 0xFFFF) * inverse + static_cast<float>(sum >> 16) * (65536.0f * inverse);
      // A token whose codes are all equal has numerator 0 and gets r = 0, hence multiplier 0,
      // rather than a factor set by the epsilon alone.
      const float y = numerator == 0 ? 0.0f : guarded_inverse_sqrt<3>(from_pieces(numerator, weights) + eps);
      r = y * gain;
    } else {
      // Beyond 16 bits of count the numerator can pass 64 bits, so it is formed wider.
      const __int128 numerator = static_cast<__int128>(n) * squares - static_cast<__int128>(sum) * sum;
      // A double holds the 32-bit sum exactly, so the mean needs no halves here.
      const double inverse_n = 1.0 / n;
      const double mean_d = sum * inverse_n;
      const double variance = static_cast<double>(numerator) * (inverse_n * inverse_n);
      mean = static_cast<float>(mean_d);
      r = static_cast<float>(gain / std::sqrt(variance + eps));
    }
    // The shift has no top, since the normalize takes any shift (from 31 places on it shifts left and saturates), so
    // m keeps the leading one of every r from 2^-16 on; below that the least shift leaves r 2^31 in m, which is never
    // more than half a code off.
    const int32_t shift = std::max(biased_exponent(r) - 126, -15);
    // For r = 3 the shift is 2 and this is 49152. Unlike the 8-bit form, r = 1 takes shift 1 and
    // gives 32768, so only rounding up at the top of the range can reach 65536, which then
    // saturates.
    const float scaled = std::ldexp(r, 16 - shift);
    const auto multiplier =
        saturate_cast<uint16_t>(std::max<int64_t>(truncate_to<int64_t>(scaled + std::copysign(0.5f, scaled)), 0));
    // The lower bound is -65535 * 32768, the largest 16-bit code as a mean, and the upper bound
    // keeps the word from turning positive. A mean of 2 gives -65536.
    rows.at(0, t) = clamp_to(truncate_to<int32_t>(-(mean * 32768.0f)), kLowestMean16, 0);
    rows.at(1, t) = multiplier;
    rows.at(2, t) = shift;
  }
  return GraphStatus::Ok;
}

// ---- RMS norm: 1 / sqrt(mean square + epsilon), a float a token

template <bool kWide, typename Out>
GraphStatus rms_values(FlatTensor<Out>& out, const Tensor& epsilon, const Tensor& count, const Tensor& in_scale,
                       const FlatTensor<int32_t>& first, MomentsTensors rest) {
  if constexpr (!kWide) {
    KIVRA_DEBUG("layernorm_va_moments", 461, "rmsnorm_quant_8_normval first dims [%zu,%zu,%zu,%zu]\n",
                size_t{first.dim(0)}, size_t{first.dim(1)}, size_t{first.dim(2)}, size_t{first.dim(3)});
  }
  const MomentsList moments(first, rest);
  const size_t tokens = moments.tokens();
  const RowWords rows(out);
  // These moments have no Σx row: Σx² starts at row 0 and takes two rows when wide, one otherwise.
  if (!moments.hold(kWide ? 2 : 1) || !rows.holds(1, tokens)) return GraphStatus::ShapeMismatch;
  const float eps = scaled_epsilon(epsilon, in_scale);
  // Weights of 1 / n, not 1 / n^2, since this is a plain mean of squares with no mean taken off:
  // Σx² = 400 over 4 channels gives 100, and the root is about 0.1.
  const PieceWeights weights = piece_weights(1.0f / static_cast<float>(channel_count(count)));
  for (size_t t = 0; t < tokens; ++t) {
    const uint64_t squares = kWide ? moments.wide(0, t) : moments.saturated(0, t);
    const float root = guarded_inverse_sqrt<3>(from_pieces(squares, weights) + eps);
    // Both output types store the same 32 bits; the integer tensor holds the float's bit pattern,
    // not a converted number.
    if constexpr (std::is_same_v<Out, float>) {
      rows.at(0, t) = root;
    } else {
      rows.at(0, t) = std::bit_cast<int32_t>(root);
    }
  }
  return GraphStatus::Ok;
}

// ---- The older forms: the mean and the reciprocal deviation as reals

// 8 bits: the rows stored as extended floats, a whole vector a token in the plain form.
template <bool kReshaped>
GraphStatus compat_values8(FlatTensor<int32_t>& out, const Tensor& epsilon, const Tensor& count, const Tensor& in_scale,
                           const Tensor& /*unused*/, const FlatTensor<int32_t>& first, MomentsTensors rest) {
  const MomentsList moments(first, rest);
  const size_t tokens = moments.tokens();
  const RowWords rows(out);
  if (!moments.hold(2) || !rows.holds(2, kReshaped ? tokens : tokens * kSplatWords)) return GraphStatus::ShapeMismatch;
  const float eps = scaled_epsilon(epsilon, in_scale);
  const float inverse = 1.0f / static_cast<float>(channel_count(count));
  for (size_t t = 0; t < tokens; ++t) {
    const auto sum = static_cast<float>(moments.saturated(0, t));
    const auto squares = static_cast<float>(moments.saturated(1, t));
    const float mean = sum * inverse;
    // In floats the difference can round to slightly below zero for nearly constant codes, so it
    // is clamped before the epsilon is added. For n = 4, sum 40 and squares 500 it is (500 - 10 *
    // 40) / 4 = 25.
    const float variance = std::max(0.0f, (squares - mean * sum) * inverse) + eps;
    float y = inverse_sqrt_estimate(variance);
    const float half = variance * 0.5f;
    // Newton steps for 1 / sqrt(variance), each roughly doubling the correct bits of the estimate.
    // For a variance of 25, y = 0.19 becomes 0.285 - 12.5 * 0.006859 = 0.1993, close to 0.2.
    for (int step = 0; step < 2; ++step) y = 1.5f * y - half * (y * y * y);
    const size_t first_word = kReshaped ? t : t * kSplatWords;
    const size_t words = kReshaped ? 1 : kSplatWords;
    std::fill_n(&rows.at(0, first_word), words, static_cast<int32_t>(to_extended_float(mean)));
    // Neither an output scale nor a gamma scale enters, so this is the reciprocal deviation in
    // input codes, and whoever applies it has to bring in the output scale.
    std::fill_n(&rows.at(1, first_word), words, static_cast<int32_t>(to_extended_float(y)));
  }
  return GraphStatus::Ok;
}

// 16 bits in double precision, rows of IEEE floats.
template <bool kReshaped>
GraphStatus compat_values16(FlatTensor<int32_t>& out, const Tensor& epsilon, const Tensor& count,
                            const Tensor& in_scale, const Tensor& /*unused*/, const FlatTensor<int32_t>& first,
                            MomentsTensors rest) {
  const MomentsList moments(first, rest);
  const size_t tokens = moments.tokens();
  const RowWords rows(out);
  if (!moments.hold(3) || !rows.holds(2, kReshaped ? tokens : tokens * kSplatWords)) return GraphStatus::ShapeMismatch;
  const double eps = scaled_epsilon(epsilon, in_scale);
  const double n = channel_count(count);
  for (size_t t = 0; t < tokens; ++t) {
    const double mean = moments.saturated(0, t) / n;
    const double variance = static_cast<double>(moments.wide(1, t)) / n - mean * mean;
    // The test is on the variance before the epsilon, so constant codes, or a difference rounded
    // below zero, give 0 and not 1 / sqrt(eps).
    const double root = variance > 0 ? 1 / std::sqrt(variance + eps) : 0.0;
    const size_t first_word = kReshaped ? t : t * kSplatWords;
    const size_t words = kReshaped ? 1 : kSplatWords;
    // Narrowed to float only here, after the subtraction that needs the double's extra bits.
    std::fill_n(&rows.at(0, first_word), words, std::bit_cast<int32_t>(static_cast<float>(mean)));
    std::fill_n(&rows.at(1, first_word), words, std::bit_cast<int32_t>(static_cast<float>(root)));
  }
  return GraphStatus::Ok;
}

// 16 bits from the exact numerator, in floats.
GraphStatus exact_values16(FlatTensor<int32_t>& out, const Tensor& epsilon, const Tensor& count, const Tensor& in_scale,
                           const Tensor& /*unused*/, const FlatTensor<int32_t>& first, MomentsTensors rest) {
  const MomentsList moments(first, rest);
  const size_t tokens = moments.tokens();
  const RowWords rows(out);
  if (!moments.hold(3) || !rows.holds(2, tokens)) return GraphStatus::ShapeMismatch;
  const float eps = scaled_epsilon(epsilon, in_scale);
  const uint32_t n = channel_count(count);
  const float inverse = 1.0f / static_cast<float>(n);
  const PieceWeights weights = piece_weights(1.0f / (static_cast<float>(n) * static_cast<float>(n)));
  for (size_t t = 0; t < tokens; ++t) {
    const uint32_t sum = moments.saturated(0, t);
    // The same integer numerator as in the fixed-point forms, so the variance loses nothing to
    // cancellation, unlike the difference of rounded means in compat_values16.
    const uint64_t numerator = exact_variance_numerator(n, sum, moments.wide(1, t));
    const float mean =
        static_cast<float>(sum & 0xFFFF) * inverse + static_cast<float>(sum >> 16) * (65536.0f * inverse);
    // Equal codes give 0 here too. The result is stored as a float without a gain, so no
    // multiplier or shift is needed.
    const float root = numerator == 0 ? 0.0f : inverse_sqrt<2>(from_pieces(numerator, weights) + eps);
    rows.at(0, t) = std::bit_cast<int32_t>(mean);
    rows.at(1, t) = std::bit_cast<int32_t>(root);
  }
  return GraphStatus::Ok;
}

// Binds the operator signatures to the functions above; the template argument has to agree with
// the name, since it sets how many words a token the op writes. The compat_values16 entries are
// the ones without the kVector flag.
constexpr OpVariant kVariants[] = {
    {variadic_op<norm_values8<false>>,
     {"layernorm_2d_quant_va_normvals.fixed@fi.t.ni.{nf,ff}*3.fi*2",
      "layernorm_2d_quant_va_normvals.fixed.tcm@Fi.t.ni.{nf,ff}*3.Fi*2"},
     op_flags::kVector},
    {variadic_op<norm_values8<true>>,
     {"layernorm_2d_quant_va_normvals_reshaped.fixed@fi.t.ni.{nf,ff}*3.fi*2",
      "layernorm_2d_quant_va_normvals_reshaped.fixed.tcm@Fi.t.ni.{nf,ff}*3.Fi*2"},
     op_flags::kVector},
    {variadic_op<norm_values16>,
     {"layernorm_q16_va_normvals_fixedpoint@fi.t.ni.{nf,ff}*3.fi*2",
      "layernorm_q16_va_normvals_fixedpoint.tcm@Fi.t.ni.{nf,ff}*3.Fi*2"},
     op_flags::kVector},
    {variadic_op<rms_values<true, int32_t>>,
     {"rmsnorm_q16_normvals@fi.t.ni.{ff,nf}.fi*2", "rmsnorm_q16_normvals.tcm@Fi.t.ni.{ff,nf}.Fi*2"},
     op_flags::kVector},
    {variadic_op<rms_values<false, float>>,
     {"rmsnorm_quant_8_normvals@ff.t.ni.{ff,nf}.fi*2", "rmsnorm_quant_8_normvals.tcm@Ff.t.ni.{ff,nf}.Fi*2"},
     op_flags::kVector},
    {variadic_op<compat_values8<false>>,
     {"layernorm_2d_quant_va_normvals@fi.t.ni.nf*2.fi*2", "layernorm_2d_quant_va_normvals.tcm@Fi.t.ni.nf*2.Fi*2"},
     op_flags::kVector},
    {variadic_op<compat_values8<true>>,
     {"layernorm_2d_quant_va_normvals_reshaped@fi.t.ni.nf*2.fi*2",
      "layernorm_2d_quant_va_normvals_reshaped.tcm@Fi.t.ni.nf*2.Fi*2"},
     op_flags::kVector},
    {variadic_op<compat_values16<false>>,
     {"layernorm_q16_2d_va_normvals@fi.t.ni.nf*2.fi*2", "layernorm_q16_2d_va_normvals.tcm@Fi.t.ni.nf*2.Fi*2"}},
    {variadic_op<compat_values16<true>>,
     {"layernorm_q16_2d_va_normvals_reshaped@fi.t.ni.nf*2.fi*2",
      "layernorm_q16_2d_va_normvals_reshaped.tcm@Fi.t.ni.nf*2.Fi*2"}},
    {variadic_op<exact_values16>,
     {"layernorm_q16_2d_va_normvals_reshaped_sorvik@fi.t.ni.nf*2.fi*2",
      "layernorm_q16_2d_va_normvals_reshaped.tcm_sorvik@Fi.t.ni.nf*2.Fi*2",
      "layernorm_q16_2d_va_normvals_reshaped_sorvik.tcm@Fi.t.ni.nf*2.Fi*2"},
     op_flags::kVector},
};
// Built from the table during static initialization; the table is constexpr, so it is ready by
// then.
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
