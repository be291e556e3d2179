// The records that the host prepares for elementwise ops, put together field by field. The runtime's structs are
// deliberately not used, so that one account of a record checks the other.
#pragma once

#include <cmath>
#include <cstring>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

class ParameterRecord {
 public:
  explicit ParameterRecord(uint32_t words) : tensor_(HostTensor::from_storage({"fi", {1, 1, 1, words}}, {})) {}

  // The record of an op with two inputs, with the flags that say how they are broadcast.
  static ParameterRecord for_inputs(uint32_t words, const TensorSpec& a, const TensorSpec& b, const TensorSpec& out) {
    const auto flags = [&](const TensorSpec& in) {
      constexpr int kBroadcast = 1, kPerChannel = 4;
      if (in.dims == out.dims) return 0;
      return in.element_count() == in.dims.back() ? kBroadcast | kPerChannel : kBroadcast;
    };
    return ParameterRecord(words).put<uint16_t>(2, flags(a) | flags(b) << 1);
  }

  // An integer field receives the nearest integer, modulo its width.
  template <typename Field>
  ParameterRecord& put(size_t byte_offset, double value) {
    const Field stored =
        std::is_integral_v<Field> ? static_cast<Field>(std::llround(value)) : static_cast<Field>(value);
    std::memcpy(&tensor_.storage().at(byte_offset), &stored, sizeof stored);
    return *this;
  }

  operator HostTensor() const { return tensor_; }

 private:
  HostTensor tensor_;
};

// The largest shift, from 0 to `most`, that keeps magnitude * 2^shift at or below the limit.
inline int largest_shift(double magnitude, double limit, int most) {
  while (most > 0 && std::ldexp(std::abs(magnitude), most) > limit) --most;
  return most;
}

// How many steps of `out` one step of `in` is.
inline double step_ratio(const TensorSpec& in, const TensorSpec& out) { return double{in.quant.step} / out.quant.step; }

// Adds the op whose operands are two tensors and a record.
inline TensorId binary_op(GraphWriter& graph, std::string_view name, TensorId a, TensorId b, const HostTensor& record,
                          const TensorSpec& out, const OpOptions& options) {
  return graph.op(signature(name, {out.type, graph.spec(a).type, graph.spec(b).type, "fi"}), out,
                  {a, b, graph.constant(record)}, options);
}

}  // namespace vrek::testing
