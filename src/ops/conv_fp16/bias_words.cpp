// A bias for each channel, times its scale, into the words that the float16 output stage reads. An output of one word
// a channel (the channels rounded up to 32) holds the product in the high half and a control value in the low half,
// which is 0x0380 when the first scale is within 0.001 of 4/3. Any other output holds, for each group of 32 channels,
// 32 multiplier words of 1.0 and then 32 bias words.

#include <cmath>

#include "kernels/float16.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr size_t kGroup = 32;
constexpr uint32_t kFourThirdsControl = 0x0380;

template <typename Element>
constexpr uint32_t kOne = std::is_same_v<Element, Float16> ? 0x3C00 : 0x3F80;

template <typename Element>
GraphStatus fp16_biasscale_to_int32(FlatTensor<int32_t>& out, const FlatTensor<Element>& bias, const Tensor& scale) {
  const size_t channels = bias.dim(kDepth), words = out.dim(kDepth);
  const size_t whole = round_up(channels, kGroup);
  const bool one_word = words == whole;
  if (out.element_count() < (one_word ? words : 2 * whole) || bias.element_count() < channels) {
    return GraphStatus::ShapeMismatch;
  }
  // Every scale is there before anything is written; each is read again where it is used.
  for (size_t c = 0; c < channels; ++c) {
    if (!try_scalar<float>(scale, c)) return GraphStatus::ShapeMismatch;
  }
  const std::span<const Element> biases = bias.elements();
  const auto product = [&](size_t c) {
    return uint32_t{Element(float{biases[c]} * *try_scalar<float>(scale, c)).bits()} << 16;
  };
  const std::span<int32_t> to = out.elements();
  if (one_word) {
    const std::optional<float> first = try_scalar<float>(scale, 0);
    const bool four_thirds = first && std::fabs(double{*first} - 4.0 / 3.0) < 0.001;
    const uint32_t control = four_thirds ? kFourThirdsControl : 0;
    for (size_t c = 0; c < words; ++c) to[c] = static_cast<int32_t>((c < channels ? product(c) : 0) | control);
    return GraphStatus::Ok;
  }
  for (size_t c = 0; c < whole; ++c) {
    const size_t at = c / kGroup * 2 * kGroup + c % kGroup;
    to[at] = c < channels ? kOne<Element> : 0;
    to[at + kGroup] = static_cast<int32_t>(c < channels ? product(c) : 0);
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<fp16_biasscale_to_int32<Float16>>, {"fp16_biasscale_to_int32@fi.fe.t"}, op_flags::kPreparesConstants},
    {op<fp16_biasscale_to_int32<BFloat16>>, {"fp16_biasscale_to_int32@fi.fg.t"}, op_flags::kPreparesConstants},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
