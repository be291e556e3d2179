// Ops that limit every element to a range: Relu, ReluMinMax and the two halves of the signed 16-bit clamp.

#include <array>
#include <cmath>
#include <optional>

#include "kernels/elementwise/float_order.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/lanes.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/tensor_utility.h"

namespace kivra {
namespace {

struct Limits {
  float low;
  float high;

  // The upper limit is applied last and would win if the two crossed; read_limits rejects such a
  // pair before a Limits gets here.
  float operator()(float value) const { return min_number(max_number(value, low), high); }
};

template <typename Code>
GraphStatus clamp_codes(TensorOf<Code>& out, const TensorOf<Code>& in, Code low, Code high, OsS slice) {
  // Codes are compared and stored without conversion, so this is right only where input and output
  // give a code the same meaning. Callers have to see to that, and have to pass limits already
  // expressed as codes.
  const auto clamp = [=](auto codes) { return simd::clamp(codes, low, high); };
  return map_lanes(out, in, clamp, slice);
}

template <typename Function>
GraphStatus map_values(Tensor& out, const Tensor& in, Function function, OsS slice) {
  // Two float tensors need no decoding or encoding, so the function is applied straight to their
  // elements. Any other pairing goes through real values, which also converts between differing
  // encodings.
  if (out.dtype() != DType::Float32 || in.dtype() != DType::Float32)
    return map_reals(out, std::tie(in), function, slice);
  return map_elements(out.as<TensorOf<float>>(), in.as<TensorOf<float>>(), function, slice);
}

// Writes two log entries, the second under the number after `line`, so a LogIdentity needs only
// the first.
void trace(const char* name, int line, const Tensor& out, const Tensor& in) {
  KIVRA_DEBUG("relu", line, "%s execute... dims=(%s)\n", name, dims_text(in).c_str());
  KIVRA_DEBUG("relu", line + 1, "in=%p out=%p\n", address_of(in), address_of(out));
}

GraphStatus relu(Tensor& out, const Tensor& in, OsS slice) {
  trace("relu", 26, out, in);
  const auto rectify = [](float value) { return max_number(value, 0); };
  return map_values(out, in, rectify, slice);
}

// ---- ReluMinMax

// How a group of variants appears in the log.
struct LogIdentity {
  const char* name;
  const char* function;
  int trace_line;
  int error_line;
  int warning_line;
};

// Used by every ReluMinMax variant except the 32-bit integer one, which has its own name and
// numbers below.
constexpr LogIdentity kGeneral = {"reluxy", "int relu_minmax_impl", 55, 62, 166};
constexpr LogIdentity kInt32 = {"reluxy_int32", "GraphStatus relu_minmax_int32_impl", 195, 202, 245};

std::optional<Limits> read_limits(const LogIdentity& log, const Tensor& out, const Tensor& in, const Tensor& low,
                                  const Tensor& high) {
  trace(log.name, log.trace_line, out, in);
  const Limits limits{scalar<float>(low), scalar<float>(high)};
  // Written so that only a strictly larger upper limit passes: equal limits such as 3 and 3 are
  // refused, and so is a NaN on either side, as its comparison is false.
  if (limits.high > limits.low) return limits;
  return KIVRA_FAIL(std::nullopt, "relu", log.error_line, "reluXY limit %f not > %f\n", limits.high, limits.low);
}

void warn_of_reference(const LogIdentity& log, const char* type_name, const Tensor& in) {
  KIVRA_WARNING("relu", log.warning_line,
                "Reluxy using reference.... in: (%u, %u, %u %u) %s(TtypeI &, const TtypeI &, const TtypeX &, const "
                "TtypeX &) [TtypeI = %s, TtypeX = Tensor] \n",
                in.dim(kBatch), in.dim(kHeight), in.dim(kWidth), in.dim(kDepth), log.function, type_name);
}

GraphStatus clamp_values(const LogIdentity& log, const char* type_name, Tensor& out, const Tensor& in, Limits limits,
                         OsS slice) {
  warn_of_reference(log, type_name, in);
  // `limits` is itself the function that is applied to each real value.
  return map_values(out, in, limits, slice);
}

// These names are template arguments below. A string literal cannot be one, but an array with
// static storage can.
constexpr char kAnyTensor[] = "Tensor";
constexpr char kFloats[] = "ConcreteTensor<Tdefs::PlainFloat>";
constexpr char kWordBlocks[] = "ConcreteTensor<Tdefs::QUint16Crouton>";

template <const char* kTypeName>
GraphStatus relu_minmax(Tensor& out, const Tensor& in, const Tensor& low, const Tensor& high, OsS slice) {
  const auto limits = read_limits(kGeneral, out, in, low, high);
  // The type name changes the warning's text and not the arithmetic, so the instances of this
  // template compute alike.
  return limits ? clamp_values(kGeneral, kTypeName, out, in, *limits, slice) : GraphStatus::Failed;
}

GraphStatus relu_minmax_bytes(TensorOf<uint8_t>& out, const TensorOf<uint8_t>& in, const Tensor& low,
                              const Tensor& high, OsS slice) {
  const auto limits = read_limits(kGeneral, out, in, low, high);
  if (!limits) return GraphStatus::Failed;
  // Clamping codes would be wrong if input and output encoded values differently; such pairs are
  // clamped as real values and encoded anew.
  if (!same_encoding(out, in)) {
    const char* type_name = in.is_flat() ? "ConcreteTensor<Tdefs::QuantUint8>" : "ConcreteTensor<Tdefs::QUint8Crouton>";
    return clamp_values(kGeneral, type_name, out, in, *limits, slice);
  }
  const auto code_of = [&](float limit) {
    // The limits are brought into the input's encoding, which is the output's as well at this
    // point. With a step of 0.25 and an offset of 10, limits 0 and 6 become codes 10 and 34.
    return round_to<uint8_t>(limit / in.interface_scale() + static_cast<float>(in.interface_offset()));
  };
  return clamp_codes(out, in, code_of(limits->low), code_of(limits->high), slice);
}

// False for a blocked tensor whatever its address, since the layout is tested first.
bool starts_at_vector(const Tensor& tensor) {
  constexpr uintptr_t kVectorBytes = 128;
  return tensor.is_flat() && reinterpret_cast<uintptr_t>(tensor.raw_data()) % kVectorBytes == 0;
}

// The integers that lie within [low, high], whatever path an element takes: a float detour would round the limits
// one way on one path and another way on the other, and lose integers beyond 2^24.
GraphStatus relu_minmax_int32(TensorOf<int32_t>& out, const TensorOf<int32_t>& in, const Tensor& low,
                              const Tensor& high, OsS slice) {
  const auto limits = read_limits(kInt32, out, in, low, high);
  if (!limits) return GraphStatus::Failed;
  // Layout and alignment decide only whether the warning is logged; the clamp below is the same
  // for every tensor.
  if (!starts_at_vector(out) || !starts_at_vector(in)) {
    const char* type_name = in.is_flat() ? "ConcreteTensor<Tdefs::Int32>" : "ConcreteTensor<Tdefs::Int32Crouton>";
    warn_of_reference(kInt32, type_name, in);
  }
  // The lower limit is rounded up and the upper one down, so that no integer outside the real
  // range passes: limits 0.5 and 6.7 keep 1 to 6. Truncation alone would turn 0.5 into 0 and let 0
  // through.
  const int32_t lowest = truncate_to<int32_t>(std::ceil(limits->low));
  const int32_t highest = truncate_to<int32_t>(std::floor(limits->high));
  return clamp_codes(out, in, lowest, highest, slice);
}

// ---- The signed 16-bit clamp, whose bounds another op has quantized

using Bounds = std::array<int32_t, 2>;

GraphStatus quantized_clamp_compute_minmax(TensorOf<int32_t>& bounds, const Tensor& low, const Tensor& high) {
  // The record takes two elements, the lower bound first; a smaller output is refused before
  // anything is written.
  if (bounds.element_count() < Bounds().size()) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, "q_clamp_opt", 85,
                      "Error in quantized_clamp_compute_minmax got bad output dims [%u,%u,%u,%u]\n", bounds.dim(kBatch),
                      bounds.dim(kHeight), bounds.dim(kWidth), bounds.dim(kDepth));
  }
  // The bounds are quantized with the step and zero of their own tensor. quantized_clamp_qi16_impl
  // compares them with raw input codes, so that tensor must carry the encoding of the input to be
  // clamped.
  write_record(bounds, Bounds{bounds.quantize(scalar<float>(low)), bounds.quantize(scalar<float>(high))});
  return GraphStatus::Ok;
}

bool same_step_and_zero(const Tensor& a, const Tensor& b) {
  // The steps are compared exactly, without a tolerance: even a difference in the last bit makes
  // the clamp refuse its operands.
  return a.interface_scale() == b.interface_scale() && a.interface_offset() == b.interface_offset();
}

// The bounds are compared with the codes as they are stored, and the codes that pass are kept as they are: the bounds
// and the output must share the input's encoding.
GraphStatus quantized_clamp_qi16_impl(TensorOf<int16_t>& out, const TensorOf<int16_t>& in, const Tensor& bounds,
                                      OsS slice) {
  // Shapes and encodings are both checked before the bounds are read, so a refused call leaves the
  // output unwritten.
  if (const GraphStatus status = check_dims(out, in); failed(status)) {
    return KIVRA_FAIL(status, "q_clamp_opt", 60,
                      "Error in quantized_clamp_qi16_impl input and output dims don't match!\n");
  }
  if (!same_step_and_zero(bounds, in) || !same_step_and_zero(out, in)) {
    return KIVRA_FAIL(GraphStatus::BadParameter, "q_clamp_opt", 66,
                      "Error in quantized_clamp_qi16_impl: the bounds (step %g, zero %d) and the output (step %g, "
                      "zero %d) must have the input's step %g and zero %d\n",
                      bounds.interface_scale(), bounds.interface_offset(), out.interface_scale(),
                      out.interface_offset(), in.interface_scale(), in.interface_offset());
  }
  const auto [low, high] = read_record<Bounds>(bounds);
  // Where the bounds cross, the lower one wins.
  return clamp_codes(out, in, saturate_cast<int16_t>(low), saturate_cast<int16_t>(std::max(low, high)), slice);
}

using op_flags::kVector;

// The two clamp ops at the end work as a pair: the first writes the bounds tensor that the second
// takes as its last input.
constexpr OpVariant kVariants[] = {
    {op<relu>, {"Relu@{t,ff,Ff}*2"}},
    {op<relu_minmax<kAnyTensor>>, {"ReluMinMax@t*4"}},
    {op<relu_minmax<kFloats>>, {"ReluMinMax@{f,F}f*2.t*2"}},
    {op<relu_minmax<kWordBlocks>>, {"ReluMinMax@{c,C}H*2.t*2"}},
    {op<relu_minmax_bytes>, {"ReluMinMax@{f,F,c,C}B*2.t*2"}, kVector},
    {op<relu_minmax_int32>, {"ReluMinMax@{f,F,c,C}i*2.t*2"}, kVector},
    {op<quantized_clamp_compute_minmax>, {"Quantized_Clamp_qi16_compute@{f,F}s.ff*2"}},
    {op<quantized_clamp_qi16_impl>, {"Quantized_Clamp_qi16_impl@{f,F}h*2.$1s"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
