// The words of the float16 output stages for each activation, one row of words for each stage: bias words (the bias in
// the high half, shape and extension bits in the low half) and multiplier words (the addend or limit in the high half,
// the multiplier in the low half). A word of row r and channel c lies at r * depth + c of its output.

#include <cmath>

#include "kernels/float16.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// Bit patterns, ready to be put into words: 1 as float16 and as bfloat16, then 0.5, 1/6 rounded to
// float16 and the largest finite float16, 65504.
constexpr uint32_t kOne = 0x3C00, kBfOne = 0x3F80, kHalf = 0x3800, kSixth = 0x3155, kLargest = 0x7BFF;
// Bits of the low half of a bias word. `kSixthExtension` holds 5, the next four mantissa bits of
// 1/6, in the field where `table_words` puts the extension of `b`.
constexpr uint32_t kNegativePart = 0x0100, kPositivePart = 0x0200, kSixthExtension = 0x0050;

uint32_t half(float value) { return Float16(value).bits(); }

// Writes `rows` of words for each of `channels`; `word(row, channel)` gives them.
class WordRows {
 public:
  // Keeps a reference to the output, which must outlive it. `rows` must be at least 1 if there are
  // channels, because `fits` subtracts 1 from it.
  WordRows(FlatTensor<int32_t>& out, size_t rows, size_t channels) : out_(out), rows_(rows), channels_(channels) {}

  bool fits() const {
    const size_t depth = out_.dim(kDepth);
    // The last row needs only its channels, not the full depth: 2 rows of 20 channels at depth 32
    // take 32 + 20 = 52 items. `set` checks nothing, so this has to hold first.
    return channels_ == 0 || (depth >= channels_ && out_.element_count() >= (rows_ - 1) * depth + channels_);
  }
  void set(size_t row, size_t channel, uint32_t word) {
    out_.elements()[row * out_.dim(kDepth) + channel] = static_cast<int32_t>(word);
  }

 private:
  FlatTensor<int32_t>& out_;
  size_t rows_, channels_;
};

// Calls `stages(row, channel, B)` for each word pair, with the bias bits already in the high half
// of `B` and its low half zero, so that callers can OR their shape bits in. Both outputs are
// checked before either is written. Items between the channel count and the depth are left as they
// were.
template <typename Stages>
GraphStatus write_stages(FlatTensor<int32_t>& biases, FlatTensor<int32_t>& multipliers, const TensorOf<uint16_t>& bias,
                         size_t rows, Stages stages) {
  const size_t channels = bias.dim(kDepth);
  WordRows bias_rows(biases, rows, channels), multiplier_rows(multipliers, rows, channels);
  if (!bias_rows.fits() || !multiplier_rows.fits() || bias.element_count() < channels)
    return GraphStatus::ShapeMismatch;
  const std::span<const uint16_t> bits = parameter_span<uint16_t>(bias, channels);
  for (size_t c = 0; c < channels; ++c) {
    for (size_t r = 0; r < rows; ++r) {
      const auto [bias_word, multiplier_word] = stages(r, c, uint32_t{bits[c]} << 16);
      bias_rows.set(r, c, bias_word);
      multiplier_rows.set(r, c, multiplier_word);
    }
  }
  return GraphStatus::Ok;
}

using Words = std::pair<uint32_t, uint32_t>;

GraphStatus relu_words(FlatTensor<int32_t>& b, FlatTensor<int32_t>& m, const TensorOf<uint16_t>& bias) {
  return write_stages(b, m, bias, 1, [](size_t, size_t, uint32_t B) { return Words{B | kPositivePart, kOne}; });
}

// The bias is copied as bits, so the pattern of 1 is all that differs between float16 and
// bfloat16.
template <uint32_t kUnit>
GraphStatus nop_words(FlatTensor<int32_t>& b, FlatTensor<int32_t>& m, const TensorOf<uint16_t>& bias) {
  return write_stages(b, m, bias, 1, [](size_t, size_t, uint32_t B) { return Words{B, kUnit}; });
}

// Between its flat ends hard swish is x * (x / 6 + 1/2). Row 0 holds the second factor and row 1
// plain x, so both carry the bias. At x = 3 the factors are 1 and 3.
GraphStatus hard_swish_words(FlatTensor<int32_t>& b, FlatTensor<int32_t>& m, const TensorOf<uint16_t>& bias) {
  return write_stages(b, m, bias, 2, [](size_t r, size_t, uint32_t B) {
    return r == 0 ? Words{B | kSixthExtension, kHalf << 16 | kSixth} : Words{B, kOne};
  });
}

// One slope for all channels, or one for each.
GraphStatus prelu_words(FlatTensor<int32_t>& b, FlatTensor<int32_t>& m, const Tensor& alpha,
                        const TensorOf<uint16_t>& bias) {
  const bool shared = alpha.dim(kDepth) == 1;
  // Probes the last slope that will be read, index 31 for 32 channels. Subtracting the minimum
  // rather than 1 keeps the index at 0 when there are no channels.
  if (!shared && !try_scalar<float>(alpha, size_t{bias.dim(kDepth)} - std::min<size_t>(bias.dim(kDepth), 1))) {
    return GraphStatus::ShapeMismatch;
  }
  return write_stages(b, m, bias, 2, [&](size_t r, size_t c, uint32_t B) {
    // Row 1 passes the positive part with slope 1; row 0 takes the negative part times the
    // channel's slope.
    if (r == 1) return Words{B | kPositivePart, kLargest << 16 | kOne};
    return Words{B | kNegativePart, half(scalar<float>(alpha, shared ? 0 : c))};
  });
}

// max(x - min, 0) + min, then capped at the maximum.
Words min_max_row(size_t r, uint32_t B, uint32_t low, uint32_t high) {
  // Flipping the sign bit turns the sum into bias - min, and row 0 adds the minimum back after the
  // cut at zero. With bias 1 and minimum -1 the bias word holds 2: an input of -5 gives max(-3, 0)
  // - 1 = -1, and an input of 3 gives 5 - 1 = 4, the plain x + bias.
  const Float16 difference = Float16::from_bits(B >> 16) + Float16::from_bits(static_cast<uint16_t>(low ^ 0x8000));
  return r == 0 ? Words{uint32_t{difference.bits()} << 16 | kPositivePart, low << 16 | kOne} : Words{0, high << 16};
}

template <bool kByWidth>
GraphStatus relu_min_max_words(FlatTensor<int32_t>& b, FlatTensor<int32_t>& m, const Tensor& minimum,
                               const Tensor& maximum, const TensorOf<uint16_t>& bias) {
  const float lowest = scalar<float>(minimum);
  const uint32_t low = half(lowest), high = half(scalar<float>(maximum));
  // The width of the bias output selects the form: 3 means one row each for the biased value, the
  // minimum and the maximum. The bias goes into row 0 alone, so that it is added once.
  if (kByWidth && b.dim(kWidth) == 3) {
    return write_stages(b, m, bias, 3, [&](size_t r, size_t, uint32_t B) {
      const uint32_t multipliers[] = {kOne, low << 16, high << 16};
      return Words{r == 0 ? B : 0, multipliers[r]};
    });
  }
  // The two rows of the balanced form cannot carry a minimum other than zero; those of form 0 can, and are the same
  // words when it is zero.
  if (kByWidth && lowest == 0.0f) {
    // A minimum of -0.0 also compares equal to zero and comes here; the words leave `low` out, so
    // its sign bit can't get into them.
    return write_stages(b, m, bias, 2, [&](size_t r, size_t, uint32_t B) {
      return r == 0 ? Words{B | kPositivePart, kOne} : Words{0, high << 16};
    });
  }
  return write_stages(b, m, bias, 2, [&](size_t r, size_t, uint32_t B) { return min_max_row(r, B, low, high); });
}

// Row 0 is slope * x + offset; row 1 holds the upper limit of 1 in the high half, where
// `min_max_row` puts its maximum.
GraphStatus hard_sigmoid_words(FlatTensor<int32_t>& b, FlatTensor<int32_t>& m, const TensorOf<uint16_t>& bias,
                               const Tensor& alpha, const Tensor& beta) {
  const uint32_t slope = half(scalar<float>(alpha)), offset = half(scalar<float>(beta));
  return write_stages(b, m, bias, 2, [&](size_t r, size_t, uint32_t B) {
    return r == 0 ? Words{B, offset << 16 | slope} : Words{0, kOne << 16};
  });
}

GraphStatus batch_norm_words(FlatTensor<int32_t>& b, FlatTensor<int32_t>& m, const TensorOf<uint16_t>& bias,
                             const FlatTensor<uint16_t>& multiplier, const FlatTensor<uint16_t>& offset) {
  const size_t channels = bias.dim(kDepth);
  // The lambda indexes both spans by channel without a check, so each needs an item for every
  // channel of the bias.
  if (multiplier.element_count() < channels || offset.element_count() < channels) return GraphStatus::ShapeMismatch;
  const std::span<const uint16_t> scales = multiplier.elements(), addends = offset.elements();
  return write_stages(b, m, bias, 1, [&](size_t, size_t c, uint32_t B) {
    // Both parameters are already 16-bit patterns and are joined unconverted: a multiplier of
    // 0x3C00 and an offset of 0x3800 make 0x38003C00.
    return Words{B, uint32_t{addends[c]} << 16 | scales[c]};
  });
}

// `Element` is the 16-bit format that the scale is converted to, which must be that of the bias,
// whose bits are copied as they are. A scale of depth 1 is used for all channels.
template <typename Element>
GraphStatus nop_with_scale_words(FlatTensor<int32_t>& b, FlatTensor<int32_t>& m, const TensorOf<uint16_t>& bias,
                                 const Tensor& scale) {
  const size_t channels = bias.dim(kDepth), scales = scale.dim(kDepth);
  if (scales != channels && scales != 1) {
    KIVRA_ERROR("fp16_conv_activations", 90,
                "genNopWithScaleParamsFP16/BF16 mismatched scale and bias dimensions: bias dim %zu scale dim %zu do "
                "not match and cannot broadcast\n",
                channels, scales);
    return GraphStatus::ShapeMismatch;
  }
  // With channels present, `scales` is 1 or the channel count, so subtracting 1 can't wrap round.
  if (channels > 0 && !try_scalar<float>(scale, scales - 1)) return GraphStatus::ShapeMismatch;
  return write_stages(b, m, bias, 1, [&](size_t, size_t c, uint32_t B) {
    return Words{B, Element(scalar<float>(scale, scales == 1 ? 0 : c)).bits()};
  });
}

// Here the scales are encoded already, so one function serves both 16-bit formats. Unlike
// `nop_with_scale_words` it doesn't spread a single scale over the channels.
GraphStatus nop_with_scale_bits(FlatTensor<int32_t>& b, FlatTensor<int32_t>& m, const TensorOf<uint16_t>& bias,
                                const FlatTensor<uint16_t>& scale) {
  if (scale.element_count() < bias.dim(kDepth)) return GraphStatus::ShapeMismatch;
  const std::span<const uint16_t> scales = scale.elements();
  return write_stages(b, m, bias, 1, [&](size_t, size_t c, uint32_t B) { return Words{B, scales[c]}; });
}

// ---- Tables of stages that approximate a function; only their bias words are written here.

struct TableRow {
  double a, b;
};

constexpr TableRow kTanh[] = {{0.011023051944863633, 0.008971757816210043},
                              {0.36914322214579753, 0.0},
                              {1.1057556791194145, 1.0836380999219288},
                              {0.0, 0.9634237234153695},
                              {1.0, 0.0},
                              {-1.0, 0.0}};
constexpr TableRow kGelu[] = {{-0.007982739467063581, 0.003934686910764656},
                              {0.10689883668412868, 0.7146471480435553},
                              {0.4531073008336947, 0.5495668874211734},
                              {0.5000003750419727, 0.3874329625853856},
                              {0.0, 1.0}};
constexpr TableRow kSigmoid[] = {{0.0006897785102101723, 0.00028309370225861345},
                                 {0.04626854934284094, 0.0},
                                 {0.276697248521936, 0.24942454732378116},
                                 {0.4999998740294748, 0.2384570447882756},
                                 {1.0, 0.0}};
// Differs from the sigmoid table in its last row only. As 0 and 1 both have an extension of 0, the
// bias words of the two tables come out the same.
constexpr TableRow kSwish[] = {kSigmoid[0], kSigmoid[1], kSigmoid[2], kSigmoid[3], {0.0, 1.0}};
// Shape bits of the first three rows; `table_words` gives later rows 0.
constexpr uint32_t kTableShapes[] = {0x0300, 0x0700, 0x0700};

// The four float mantissa bits just below a float16's.
uint32_t extension(double value) {
  // A float has 23 mantissa bits and a float16 keeps the top 10, so the next four are bits 12 to
  // 9. They are cut off, not rounded: 1/6 is 0x3E2AAAAB as a float and gives 5.
  return value == 0 ? 0 : std::bit_cast<uint32_t>(static_cast<float>(value)) >> 9 & 0xF;
}

// The table fixes the number of rows, so the tanh output needs 6 and the others 5. The table's
// coefficients reach the words through their extensions alone.
template <const auto& kTable>
GraphStatus table_words(FlatTensor<int32_t>& out, const TensorOf<uint16_t>& bias) {
  constexpr size_t kRows = std::size(kTable);
  const size_t channels = bias.dim(kDepth);
  WordRows rows(out, kRows, channels);
  if (!rows.fits() || bias.element_count() < channels) return GraphStatus::ShapeMismatch;
  const std::span<const uint16_t> bits = parameter_span<uint16_t>(bias, channels);
  for (size_t c = 0; c < channels; ++c) {
    for (size_t r = 0; r < kRows; ++r) {
      const uint32_t shape = r < std::size(kTableShapes) ? kTableShapes[r] : 0;
      // The fields don't overlap: the extension of `a` in bits 0 to 3, that of `b` in 4 to 7, the
      // shape from bit 8 and the bias from 16. The bias is widened first so that the shift is
      // unsigned.
      rows.set(r, c, uint32_t{bits[c]} << 16 | shape | extension(kTable[r].a) | extension(kTable[r].b) << 4);
    }
  }
  return GraphStatus::Ok;
}

// Parameter order follows the signature: the PRelu and min-max forms take their `t` tensors before
// the bias, the scale and hard sigmoid forms after it. Entries with an `fg` bias need the bfloat16
// instantiation.
constexpr OpVariant kVariants[] = {
    {op<prelu_words>, {"genPreluParamsFP16@fi*2.t.fe"}},
    {op<relu_min_max_words<false>>, {"genReluMinMaxParamsFP16@fi*2.t*2.fe"}},
    {op<relu_min_max_words<true>>, {"genReluMinMaxParamsFP16^010@fi*2.t*2.fe"}},
    {op<hard_swish_words>, {"genHardSwishParamsFP16@fi*2.fe"}},
    {op<relu_words>, {"genReluParamsFP16@fi*2.fe"}},
    {op<nop_words<kOne>>, {"genNopParamsFP16@fi*2.fe"}},
    {op<nop_words<kBfOne>>, {"genNopParamsFP16@fi*2.fg"}},
    {op<nop_with_scale_words<Float16>>, {"genNopWithScaleParamsFP16@fi*2.fe.t"}},
    {op<nop_with_scale_words<BFloat16>>, {"genNopWithScaleParamsFP16@fi*2.fg.t"}},
    {op<nop_with_scale_bits>, {"genNopWithScaleParamsFP16_sorvik@fi*2.{f,F}{e,g}*2"}},
    {op<batch_norm_words>, {"genBatchNormReluParamsFP16@fi*2.fe*3"}},
    {op<hard_sigmoid_words>, {"genHardSigmoidParamsFP16@fi*2.fe.t*2"}},
    {op<table_words<kTanh>>, {"genTanhBiasFP16@fi.fe"}},
    {op<table_words<kGelu>>, {"genGeluBiasFP16@fi.fe"}},
    {op<table_words<kSwish>>, {"genSwishBiasFP16@fi.fe"}},
    {op<table_words<kSigmoid>>, {"genSigmoidBiasFP16@fi.fe"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
