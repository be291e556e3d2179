/*
 * Turns a pair of quantizations into the fixed-point fields of the linear clip record.
 * put_general_map picks one of four forms by the byte widths of input and output, and
 * put_unclipped_map writes a second description of the same map into fields of its own.
 * linear_clip_record runs both and adds the clip codes and the plain ratio; byte_map also serves
 * other records.
 */
#include "testing/layers/requantize.h"

#include <algorithm>

namespace vrek::testing {
namespace {

constexpr int kGainBits = 6;

// Where the record keeps its fields.
constexpr size_t kMultiplier = 4, kOffset = 8, kLateOffset = 12, kGain = 14, kShift = 16, kLow = 20, kHigh = 22;
constexpr size_t kRatio = 24, kScale = 40, kZeros = 44;

void put_general_map(ParameterRecord& record, const TensorSpec& in, const TensorSpec& out) {
  const double ratio = step_ratio(in, out);
  const bool from_bytes = Geometry(in).element_bytes() == 1, to_bytes = Geometry(out).element_bytes() == 1;
  if (from_bytes && to_bytes) {
    const ByteMap map = byte_map(in, out);
    record.put<int16_t>(kMultiplier, map.multiplier).put<int16_t>(kOffset, map.start).put<int8_t>(kGain, map.gain);
    record.put<int16_t>(kLateOffset, map.offset).put<uint32_t>(kShift, map.shift);
  } else if (from_bytes) {
    // The rounded multiplier is used again in the offset, so the input's zero code lands exactly
    // on the output's. Ratio 256 gives 8 before shifting, and shift 12 makes it 32768, since 13
    // would reach 65536.
    const int shift = largest_shift(std::ldexp(2 * ratio, -kGainBits), 65535, 13);
    const double multiplier = std::round(std::ldexp(2 * ratio, shift - kGainBits));
    record.put<uint16_t>(kMultiplier, multiplier).put<int8_t>(kGain, 1 << kGainBits).put<uint32_t>(kShift, shift);
    record.put<int32_t>(kOffset,
                        std::ldexp(2 * out.quant.offset, shift) - std::ldexp(multiplier * in.quant.offset, kGainBits));
  } else if (to_bytes) {
    // The map runs on 32767 - code, which fits a signed 16-bit number, and so the multiplier is
    // negative. The shift must keep both the multiplier and this middle value within 16 bits.
    const double at_middle = out.quant.offset + ratio * (32767 - in.quant.offset);
    const int shift = largest_shift(std::max(std::ldexp(ratio, 15), std::abs(at_middle)), 32767, 7);
    record.put<int16_t>(kMultiplier, -std::ldexp(ratio, 15 + shift)).put<uint32_t>(kShift, shift);
    record.put<int16_t>(kOffset, std::ldexp(at_middle, shift));
  } else {
    // Works in eighths of an output step, with 15 fraction bits in the multiplier.
    record.put<int32_t>(kMultiplier, std::ldexp(8 * ratio, 15));
    record.put<int32_t>(kOffset, 8 * (out.quant.offset - ratio * in.quant.offset));
  }
}

void put_unclipped_map(ParameterRecord& record, const TensorSpec& in, const TensorSpec& out) {
  const double mantissa = std::ldexp(step_ratio(in, out), 15 - kGainBits);
  const int shift = largest_shift(mantissa, 32767, Geometry(out).element_bytes() == 1 ? 7 : 15);
  record.put<int16_t>(kScale, std::ldexp(mantissa, shift))
      .put<uint8_t>(kScale + 2, shift)
      .put<uint8_t>(kScale + 3, kGainBits);
  record.put<uint16_t>(kZeros, in.quant.offset).put<uint16_t>(kZeros + 2, out.quant.offset);
}

}  // namespace

ByteMap byte_map(const TensorSpec& in, const TensorSpec& out) {
  // Ratio 0.5 gives 256; shift 7 would make 32768, one too many, so shift 6 and multiplier 16384
  // are stored.
  const double multiplier = std::ldexp(step_ratio(in, out), 15 - kGainBits);
  const int shift = largest_shift(multiplier, 32767, 7);
  return {-(in.quant.offset << kGainBits), 1 << kGainBits, std::ldexp(multiplier, shift), out.quant.offset << shift,
          shift};
}

HostTensor linear_clip_record(const TensorSpec& in, const TensorSpec& out, ClipRange range) {
  const double highest_code = Geometry(out).element_bytes() == 1 ? 255 : 65535;
  // Clamping comes before the conversion to an integer, because the default range is infinite: it
  // becomes 0 and the highest code.
  const auto code_of = [&](double value) {
    return std::clamp(value / out.quant.step + out.quant.offset, 0.0, highest_code);
  };
  ParameterRecord record(12);
  put_general_map(record, in, out);
  put_unclipped_map(record, in, out);
  record.put<uint16_t>(kLow, code_of(range.low)).put<uint16_t>(kHigh, code_of(range.high));
  return record.put<float>(kRatio, step_ratio(in, out));
}

}  // namespace vrek::testing
