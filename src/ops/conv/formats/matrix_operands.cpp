// Shuffled weights from what is no filter: a matrix with a row for each output channel, or the key tokens of an
// attention block, an activation of 8 columns and 32 channels in which every pixel becomes an output channel.

#include "kernels/matrix/weight_conversion.h"
#include "ops/conv/weight_tensor.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/slice_range.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

using namespace matrix;

// Each op checks its operand's shape before it writes. The two weight ops then lay signed bytes
// out in a shuffled layout with a single tap, the first from a matrix in whole blocks, the second
// from key tokens one code at a time. For the tokens, a sliced op also derives a scale factor each
// from the range of its codes, and a finalizing op copies the factors on and inspects them
// together. The token ops number tokens through the same two helpers, so a token's weights and its
// factor share one output channel index. They keep no state between calls and pass results on
// through tensors alone.
GraphStatus weights_rearrange_convert2signed_trivially_1x1_transpose(Tensor& out, const FlatTensor<uint8_t>& matrix,
                                                                     const Tensor&, const Tensor&) {
  constexpr size_t kInputsPerCall = 128;
  const size_t outputs = matrix.dim(kWidth), inputs = matrix.dim(kDepth);
  // The kernel takes whole blocks only, and no code here handles a remainder. An empty matrix
  // passes and writes nothing.
  if (outputs % kGroupColumns != 0 || inputs % kInputsPerCall != 0) return GraphStatus::ShapeMismatch;

  const WeightLayout layout(WeightOrder::Shuffled, 1, inputs / kRowChannels, outputs / kGroupColumns);
  const uint8_t* const from = parameter_span<uint8_t>(matrix, layout.bytes()).data();
  int8_t* const to = writable_span<int8_t>(out, layout.bytes()).data();
  for (size_t output = 0; output < outputs; output += kGroupColumns) {
    for (size_t input = 0; input < inputs; input += kInputsPerCall) {
      // In the source an output channel is a run of `inputs` bytes, so that is the step from one
      // channel to the next; in the result the channels lie side by side as a group's columns.
      weights_signed_trivial_and_shuffled_transpose_128x32b_flat(
          to + layout.offset(0, input, output), from + output * inputs + input, layout.chunk_stride(), inputs);
    }
  }
  return GraphStatus::Ok;
}

constexpr size_t kTokensPerRow = 8;
constexpr size_t kTokenDepth = 32;

// The tokens, in whole groups, if the tensor has their shape.
std::optional<size_t> token_count(const Tensor& tokens) {
  const size_t count = size_t{tokens.dim(kHeight)} * kTokensPerRow;
  const bool has_shape = tokens.dim(kBatch) != 0 && has_dims(tokens, {kAnySize, kAnySize, kTokensPerRow, kTokenDepth});
  // Depth padding in whole blocks of 32 keeps a token's codes contiguous, which codes_of relies
  // on.
  if (!has_shape || count % kGroupColumns != 0 || tokens.pad(kDepth) % kTokenDepth != 0) return std::nullopt;
  return count;
}

// Token 13 is row 1, column 5. The span is valid only for tokens below token_count.
std::span<const uint8_t> codes_of(const CroutonTensor<uint8_t>& tokens, size_t token) {
  return {&tokens.at(0, token / kTokensPerRow, token % kTokensPerRow, 0), kTokenDepth};
}

// Codes with the zero offset 128 always fit, and need no multipliers.
GraphStatus weights_rearrange_mobilebert_token_k(Tensor& out, const CroutonTensor<uint8_t>& tokens, const Tensor&,
                                                 const Tensor& multiplier_tensor, const Tensor&) {
  const auto count = token_count(tokens);
  if (!count) return GraphStatus::ShapeMismatch;
  const int32_t zero = tokens.interface_offset();
  const bool is_rescaled = zero != 128;
  // With the zero offset 128 no multipliers are asked for, and the loop must not index the empty
  // span.
  const auto multipliers = parameter_span<int32_t>(multiplier_tensor, is_rescaled ? *count : 0);
  const WeightLayout layout(WeightOrder::Shuffled, 1, kChunkRows, *count / kGroupColumns);
  const auto to = writable_span<int8_t>(out, layout.bytes());

  for (size_t token = 0; token < *count; ++token) {
    const auto codes = codes_of(tokens, token);
    const int32_t multiplier = is_rescaled ? multipliers[token] : kUnitFactor;
    for (size_t i = 0; i < kTokenDepth; ++i) {
      to[layout.offset(0, i, token)] = signed_weight(wrapping_sub<int32_t>(codes[i], zero), multiplier);
    }
  }
  return GraphStatus::Ok;
}

// below / 128 or above / 127, whichever is larger, to 12 bits; but at least 1. It is put together from its bits.
float token_factor(int64_t below, int64_t above) {
  constexpr uint32_t kHalf = 0x3F000000, kOne = 0x3F800000, kTwo = 0x40000000;
  if (below <= 128 && above <= 127) return 1;
  // Here `below` is above 128, so its top bit carries into the exponent and turns a half into one:
  // 192 gives 0x3FC00000, exactly 1.5.
  if (below * 127 > above * 128) return std::bit_cast<float>(static_cast<uint32_t>(kHalf + (below << 16)));
  const bool reaches_two = above == 255;
  // The 63 rounds to the nearest of 2048 steps: 190 gives 1016, or about 1.4961. 254 gives 2048,
  // which carries into the exponent as exactly 2; only 255 needs the coarser steps above 2, and
  // gives 8, or 2.0078125.
  const uint32_t fraction = static_cast<uint32_t>(above * (reaches_two ? 1024 : 2048) - 127 * 2048 + 63) / 127;
  return std::bit_cast<float>((reaches_two ? kTwo : kOne) + (fraction << 12));
}

GraphStatus conv_scale_from_mobilebert_token_k(Tensor& out, const CroutonTensor<uint8_t>& tokens, OsS slice) {
  const auto count = token_count(tokens);
  if (!count) return GraphStatus::ShapeMismatch;
  const int64_t zero = tokens.interface_offset();
  const auto factors = writable_span<float>(out, *count);
  // Slices are cut at whole groups, and each writes only its own tokens' factors.
  for (const size_t token : slice_range(*count, slice, kGroupColumns)) {
    // If all codes lie on one side of the zero offset, one of the two distances is negative, and
    // the other decides.
    const auto [least, greatest] = std::ranges::minmax(codes_of(tokens, token));
    factors[token] = token_factor(zero - least, greatest - zero);
  }
  return GraphStatus::Ok;
}

// Only after all slices is it known whether every factor is 1.
void conv_scale_from_mobilebert_token_k_finalize(Tensor& out, const Tensor& in) {
  const size_t count = round_down<size_t>(in.dim(kDepth), kGroupColumns);
  const auto factors = writable_span<float>(out, count).first(count);
  std::copy_n(parameter_span<float>(in, count).begin(), count, factors.begin());
  // This reads the copied factors, so it has to follow the copy.
  WeightFactors::mark_if_unity(factors);
}

constexpr OpVariant kVariants[] = {
    {op<weights_rearrange_convert2signed_trivially_1x1_transpose>,
     {"ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.transpose@{xsb.fB,Xsb.FB}.t*2"},
     op_flags::kVector},
    {op<weights_rearrange_mobilebert_token_k>,
     {"ConvLayer.opt.convert_weights_to_signed_trivially.shuffled.mobilebert_token_k@{xsb.cB,xsb.CB,Xsb.CB}.t.fs.t"},
     op_flags::kVector},
    {op<conv_scale_from_mobilebert_token_k>,
     {"ConvLayer.opt.conv_scale_from_weights.mobilebert_token_k@ff.{c,C}B"},
     op_flags::kVector},
    {op<conv_scale_from_mobilebert_token_k_finalize>,
     {"ConvLayer.opt.conv_scale_from_weights.mobilebert_token_k.finalize@ff*2"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
