/*
 * Fills the record of a minimum or maximum in one of two layouts, chosen by the output's element
 * type. Bytes get two byte maps and a flag; wider codes get two word maps and a weighted
 * comparison.
 */
#include "testing/layers/min_max.h"

#include <algorithm>

#include "testing/layers/requantize.h"

namespace vrek::testing {
namespace {

constexpr double kMiddleCode = 32768;

void put_byte_map(ParameterRecord& record, size_t at, const ByteMap& map) {
  record.put<int8_t>(at, map.gain).put<uint8_t>(at + 1, map.shift).put<int16_t>(at + 2, map.start);
  record.put<int16_t>(at + 4, map.multiplier).put<int16_t>(at + 6, map.offset);
}

// Maps a code less 32768 to eighths of an output step.
void put_word_map(ParameterRecord& record, size_t at, const TensorSpec& in, const TensorSpec& out) {
  const double ratio = step_ratio(in, out);
  record.put<int32_t>(at, std::ldexp(8 * ratio, 15));
  record.put<int32_t>(at + 4, 8 * (out.quant.offset + ratio * (kMiddleCode - in.quant.offset)));
}

}  // namespace

HostTensor min_max_record(const TensorSpec& a, const TensorSpec& b, const TensorSpec& out, bool keeps_minimum) {
  ParameterRecord record = ParameterRecord::for_inputs(8, a, b, out);
  if (Geometry(out).element() == Element::kUint8) {
    put_byte_map(record, 6, byte_map(a, out));
    put_byte_map(record, 14, byte_map(b, out));
    return record.put<uint8_t>(22, keeps_minimum);
  }

  put_word_map(record, 8, a, out);
  put_word_map(record, 16, b, out);
  // The larger step gets weight 16384, so steps 0.5 and 0.25 give 16384 and 8192. For the minimum
  // both signs flip, which reverses the comparison.
  const double unit = (keeps_minimum ? -16384 : 16384) / double{std::max(a.quant.step, b.quant.step)};
  const double a_weight = std::round(unit * a.quant.step), b_weight = std::round(unit * b.quant.step);
  record.put<int16_t>(24, a_weight).put<int16_t>(26, b_weight);
  return record.put<int32_t>(28, a_weight * (kMiddleCode - a.quant.offset) - b_weight * (kMiddleCode - b.quant.offset));
}

}  // namespace vrek::testing
