// Conversions that graphs put around other ops: signed fixed-point codes to float16 with a float scale for each
// channel, and 8-bit codes to 16-bit ones with an integer multiplier for each column (or each row and column), a byte
// factor, a bias and a rounding shift.
//
// The fixed-point codes are offset by half their range (8 and 16 bits) or signed (32 bits); the tensor's own zero
// offset is not used. The scales are float bit patterns in an Int32 tensor.

#include <cstdint>

#include "kernels/arithmetic.h"
#include "kernels/float16.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

template <typename Code>
int32_t fixed_value(Code code) {
  if constexpr (std::is_same_v<Code, uint8_t>) return code - 128;
  if constexpr (std::is_same_v<Code, uint16_t>) return code - 32768;
  return code;
}

template <typename Code>
GraphStatus fixed_to_half(TensorOf<Float16>& out, const TensorOf<Code>& in, const Tensor& scales) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const uint32_t depth = in.dim(kDepth);
  const auto factors = try_parameter_span<float>(scales, depth);
  if (!factors) return GraphStatus::BadParameter;
  const View<const float> channels(factors->data(), {1, 1, 1, depth});
  return map_elements(out, std::tie(in, channels),
                      [](Code code, float scale) { return Float16(static_cast<float>(fixed_value(code)) * scale); });
}

// The three constant words: a bias, a byte factor in the low byte, and a right shift.
struct ScaledConvert {
  uint32_t bias;
  int32_t factor;
  int32_t shift;
  bool centred;  // the codes count from 128, and the sums are signed

  static std::optional<ScaledConvert> of(const Tensor& constants, bool centred) {
    const auto words = try_parameter_span<int32_t>(constants, 3);
    if (!words) return std::nullopt;
    return ScaledConvert{static_cast<uint32_t>((*words)[0]), static_cast<int8_t>((*words)[1] & 0xFF), (*words)[2],
                         centred};
  }

  // (code k m + bias) / 2, without rounding, then a rounding shift.
  uint16_t operator()(uint8_t code, uint16_t multiplier) const {
    int64_t average;
    if (centred) {
      const auto t = static_cast<int16_t>((code - 128) * factor);
      average = (int64_t{t} * multiplier + static_cast<int32_t>(bias)) >> 1;
    } else {
      const auto t = static_cast<uint16_t>(code * factor);
      average = static_cast<int64_t>((uint64_t{t} * multiplier + bias) >> 1);
    }
    // A shift from the constants may reach 64, whose rounding half is the sign bit: the sum wraps as the shift does.
    const int64_t rounding = shift > 0 ? shift_left(int64_t{1}, shift - 1) : 0;
    return saturate_cast<uint16_t>(shift_right(wrapping_add(average, rounding), shift));
  }
};

// Multipliers for each column, in the low halves of words that come in groups of four.
template <bool kCentredIfOffset>
GraphStatus scale_by_column(TensorOf<uint16_t>& out, const TensorOf<uint8_t>& in, const Tensor& multipliers,
                            const Tensor& constants) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const uint32_t width = in.dim(kWidth);
  const auto words = try_parameter_span<uint16_t>(multipliers, (width + 3) / 4 * 4 * 2);
  const auto rule = ScaledConvert::of(constants, kCentredIfOffset && in.interface().offset() != 0);
  if (!words || !rule) return GraphStatus::BadParameter;
  // Each word's low half, little-endian, is every other halfword.
  const Region halves = Region::dense(words->data(), 2, {1, 1, 2 * width, 1});
  const View<const uint16_t> columns(halves.window({0, 0, 0, 0}, {1, 1, width, 1}, {1, 1, 2, 1}));
  return map_elements(out, std::tie(in, columns), *rule);
}

GraphStatus scale_by_pixel(TensorOf<uint16_t>& out, const TensorOf<uint8_t>& in, const Tensor& multipliers,
                           const Tensor& constants) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  const uint32_t height = in.dim(kHeight), width = in.dim(kWidth);
  const auto matrix = try_parameter_span<uint16_t>(multipliers, size_t{height} * width);
  const auto rule = ScaledConvert::of(constants, in.interface().offset() != 0);
  if (!matrix || !rule) return GraphStatus::BadParameter;
  const View<const uint16_t> pixels(matrix->data(), {1, height, width, 1});
  return map_elements(out, std::tie(in, pixels), *rule);
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<fixed_to_half<uint8_t>>, {"convert_d_sfxp8_to_fp16@Fe.FB.fi", "convert_d_sfxp8_to_fp16@fe.fB.fi"}, kVector},
    {op<fixed_to_half<uint16_t>>, {"convert_d_sfxp16_to_fp16@Fe.FH.fi", "convert_d_sfxp16_to_fp16@fe.fH.fi"}, kVector},
    {op<fixed_to_half<int32_t>>, {"convert_d_sfxp32_to_fp16@Fe.Fs.fi", "convert_d_sfxp32_to_fp16@fe.fs.fi"}, kVector},
    {op<scale_by_column<false>>, {"convert_w_scale@CH.CB.fi*2", "convert_w_scale@cH.cB.fi*2"}, kVector},
    {op<scale_by_column<true>>, {"convert_w_scale^010@CH.CB.fi*2", "convert_w_scale^010@cH.cB.fi*2"}, kVector},
    {op<scale_by_pixel>, {"convert_hw_scale@CH.CB.fH.fi", "convert_hw_scale@cH.cB.fH.fi"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
