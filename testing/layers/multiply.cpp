/*
 * Fills the record of a quantized product, whose layout follows the input's element type and, for
 * byte inputs, the output's. The scale in each layout comes from one factor, the two input steps
 * over the output step.
 */
#include "testing/layers/multiply.h"

namespace vrek::testing {

HostTensor multiply_record(const TensorSpec& a, const TensorSpec& b, const TensorSpec& out) {
  ParameterRecord record = ParameterRecord::for_inputs(6, a, b, out);
  const double factor = step_ratio(a, out) * b.quant.step;
  // The constant term of (a - offset a) * (b - offset b).
  const double zero_product = static_cast<double>(a.quant.offset) * b.quant.offset;

  const Element in_element = Geometry(a).element();
  if (in_element == Element::kInt16) return record.put<int32_t>(8, std::ldexp(factor, 31));
  if (in_element == Element::kUint16) {
    record.put<uint16_t>(12, a.quant.offset).put<uint16_t>(14, b.quant.offset).put<uint32_t>(16, zero_product);
    return record.put<int32_t>(8, std::ldexp(8 * factor, 31)).put<int32_t>(20, 8 * out.quant.offset);
  }

  record.put<uint8_t>(8, a.quant.offset).put<uint8_t>(9, b.quant.offset).put<uint16_t>(12, zero_product);
  if (Geometry(out).element() == Element::kUint16) {
    const int shift = largest_shift(2 * factor, 65535, 14);
    record.put<uint16_t>(6, std::ldexp(2 * factor, shift)).put<uint32_t>(20, shift);
    return record.put<int32_t>(16, std::ldexp(2 * out.quant.offset, shift));
  }
  // Factor 0.1 gives 3276.8; shift 3 makes it 26214.4, while shift 4 would pass 32767.
  const int shift = largest_shift(std::ldexp(factor, 15), 32767, 7);
  record.put<int16_t>(6, std::ldexp(factor, 15 + shift)).put<int16_t>(16, shift);
  return record.put<int16_t>(14, std::ldexp(out.quant.offset, shift));
}

}  // namespace vrek::testing
