#include "testing/layers/add.h"

#include <algorithm>

#include "testing/layers/parameter_record.h"

namespace vrek::testing {
namespace {

// What one step of each input is worth in steps of the output, and the three quantizations.
struct LinearForm {
  double a_ratio;
  double b_ratio;
  Quantization a, b, out;

  double largest_ratio() const { return std::max(a_ratio, std::abs(b_ratio)); }
};

void put_bytes(ParameterRecord& record, const LinearForm& form) {
  // The last shift is kept below 7 so that the offset of a difference has room too.
  const int shift = largest_shift(std::max(form.largest_ratio(), form.a_ratio + form.b_ratio), 63.9, 6);
  const int a = std::lround(std::ldexp(form.a_ratio, 8 + shift));
  const int b = std::lround(std::ldexp(form.b_ratio, 8 + shift));
  record.put<int16_t>(6, a).put<int16_t>(8, b).put<int16_t>(12, shift);
  record.put<int16_t>(10, std::ldexp(form.out.offset, shift) - (a * form.a.offset + b * form.b.offset) / 256.0);
  record.put<uint8_t>(14, a & 127).put<uint8_t>(15, b & 127).put<int8_t>(16, a >> 7).put<int8_t>(17, b >> 7);
}

// The second input is complemented for a difference.
void put_words(ParameterRecord& record, const LinearForm& form) {
  const int shift = largest_shift(form.largest_ratio(), 16383, 15);
  const double a = std::round(std::ldexp(form.a_ratio, shift + 1));
  const double b = std::round(std::ldexp(std::abs(form.b_ratio), shift + 1));
  const int mask = form.b_ratio < 0 ? 0xFFFF : 0;
  record.put<uint16_t>(6, a).put<uint16_t>(8, b).put<uint16_t>(16, mask).put<int16_t>(18, shift);
  record.put<int32_t>(12, std::ldexp(form.out.offset, shift) - (a * form.a.offset + b * (form.b.offset ^ mask)) / 2);
}

// Signed codes have no offsets.
void put_signed_words(ParameterRecord& record, const LinearForm& form) {
  const int shift = largest_shift(form.largest_ratio(), 32767, 30);
  record.put<int16_t>(12, shift);
  for (const size_t half : {0, 2}) {
    record.put<int16_t>(16 + half, std::ldexp(form.a_ratio, shift));
    record.put<int16_t>(20 + half, std::ldexp(form.b_ratio, shift));
  }
}

TensorId add_or_subtract(GraphWriter& graph, TensorId a, TensorId b, const TensorSpec& out, bool subtracts,
                         const OpOptions& options) {
  // Only the flat variant knows three flat unsigned tensors in VTCM.
  const bool all_flat_in_vtcm =
      out.type[0] == 'F' && out.type != "Fh" && graph.spec(a).type == out.type && graph.spec(b).type == out.type;
  return binary_op(graph, all_flat_in_vtcm ? "addsub_op_flat" : "addsub_op", a, b,
                   add_record(graph.spec(a), graph.spec(b), out, subtracts), out, options);
}

}  // namespace

HostTensor add_record(const TensorSpec& a, const TensorSpec& b, const TensorSpec& out, bool subtracts) {
  ParameterRecord record = ParameterRecord::for_inputs(6, a, b, out).put<uint8_t>(4, subtracts);
  const LinearForm form{step_ratio(a, out), step_ratio(b, out) * (subtracts ? -1 : 1), a.quant, b.quant, out.quant};
  const Element element = Geometry(out).element();
  (element == Element::kUint8 ? put_bytes : element == Element::kUint16 ? put_words : put_signed_words)(record, form);
  return record;
}

TensorId add(GraphWriter& graph, TensorId a, TensorId b, const TensorSpec& out, const OpOptions& options) {
  return add_or_subtract(graph, a, b, out, false, options);
}

TensorId subtract(GraphWriter& graph, TensorId a, TensorId b, const TensorSpec& out, const OpOptions& options) {
  return add_or_subtract(graph, a, b, out, true, options);
}

}  // namespace vrek::testing
