// The step comparisons. Close_Steps_Quant compares the stored integers of two tensors that share one quantization, in
// steps, against a whole number of steps that the graph allows. Close_Steps_Plain compares the values of any two
// tensors against an allowance in their own units.
//
// A NaN in the data is judged, not passed over: two NaNs at one place match, and a NaN against anything else is a
// mismatch. An allowance that is NaN never fails an element of numbers.

#include <cinttypes>
#include <cmath>
#include <cstring>

#include "kernels/arithmetic.h"
#include "ops/verify/element_walk.h"
#include "ops/verify/verify_flags.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/tensor_utility.h"

namespace kivra {
namespace {

using verify::Index5;

constexpr const char* kSource4 = "close_impl";
constexpr const char* kSource = "close";
constexpr uint32_t kElementLines = 20000;

// The stored integer of an element, widened with its type's sign.
int64_t stored_at(const Tensor& tensor, const void* element) {
  const auto load = [&]<typename T>(T) {
    T value;
    std::memcpy(&value, element, sizeof(T));
    return static_cast<int64_t>(value);
  };
  switch (tensor.dtype()) {
    case DType::QUInt8:
      return load(uint8_t{});
    case DType::QInt8:
      return load(int8_t{});
    case DType::QUInt16:
      return load(uint16_t{});
    case DType::QInt16:
      return load(int16_t{});
    default:
      return load(int32_t{});
  }
}

// What a stored integer stands for, in float as the sums of the signal-to-noise line take it.
float value_of(const Tensor& tensor, int64_t stored) {
  const float s = tensor.interface_scale();
  const int32_t z = tensor.interface_offset();
  if (tensor.element_bytes() == 4) return s * (static_cast<float>(stored) - static_cast<float>(z));
  return s * static_cast<float>(static_cast<int32_t>(stored) - z);
}

bool same_quantization(const Tensor& dut, const Tensor& ref) {
  return static_cast<float>(dut.interface_offset()) == static_cast<float>(ref.interface_offset()) &&
         dut.interface_scale() == ref.interface_scale();
}

// How the running instance names itself in its shape lines: the function, then the names of the two types. A dut in
// VTCM that is read as the flat type of its reference takes that type's name. The lines are written from the pieces,
// so that an execution whose lines are not logged builds no text.
#define KIVRA_INSTANCE_FORMAT                                                                                 \
  "GraphStatus %s(const TType &, const RType &, const Tensor &) [TType = ConcreteTensor<Tdefs::%s>, RType = " \
  "ConcreteTensor<Tdefs::%s>]"

struct Instance {
  const char* function;
  const char* dut_type;
  const char* ref_type;
};

Instance instance_of(const char* function, const Tensor& dut, const Tensor& ref, bool dut_as_ref) {
  return {function, (dut_as_ref ? ref : dut).type().name, ref.type().name};
}

template <bool kDutAsRef>
GraphStatus close_steps_quant(const Tensor& dut, const Tensor& ref, const Tensor& steps) {
  if (const GraphStatus shapes = check_dims(ref, dut); failed(shapes)) return shapes;
  if (!same_quantization(dut, ref)) {
    KIVRA_DEBUG(kSource4, 64, "quantized tensors have scale or offset mismatch\n");
    KIVRA_DEBUG(kSource4, 65, "dut offset and scale: %f, %f\n", double{static_cast<float>(dut.interface_offset())},
                double{dut.interface_scale()});
    KIVRA_DEBUG(kSource4, 66, "ref offset and scale: %f, %f\n", double{static_cast<float>(ref.interface_offset())},
                double{ref.interface_scale()});
    return GraphStatus::ValueMismatch;
  }
  const Instance named = instance_of("close_steps_quant", dut, ref, kDutAsRef);
  KIVRA_DEBUG(kSource4, 70, KIVRA_INSTANCE_FORMAT ", dut rank=%zd dims=%zdx%zdx%zdx%zd\n", named.function,
              named.dut_type, named.ref_type, size_t{4}, size_t{dut.dim(0)}, size_t{dut.dim(1)}, size_t{dut.dim(2)},
              size_t{dut.dim(3)});
  KIVRA_DEBUG(kSource4, 71, KIVRA_INSTANCE_FORMAT ", ref rank=%zd dims=%zdx%zdx%zdx%zd\n", named.function,
              named.dut_type, named.ref_type, size_t{4}, size_t{ref.dim(0)}, size_t{ref.dim(1)}, size_t{ref.dim(2)},
              size_t{ref.dim(3)});
  const int32_t allowed = truncate_to<int32_t>(scalar<float>(steps));
  uint32_t mismatches = 0, lines = 0;
  // Differences of 32-bit codes need 64 bits.
  int64_t largest = 0;
  float signal = 0, noise = 0;
  verify::walk_elements(dut, 4, [&](const Index5& i) {
    const int64_t q_d = stored_at(dut, dut.element_addr(i[0], i[1], i[2], i[3]));
    const int64_t q_r = stored_at(ref, ref.element_addr(i[0], i[1], i[2], i[3]));
    const int64_t d = q_d > q_r ? q_d - q_r : q_r - q_d;
    const float x = value_of(dut, q_d), y = value_of(ref, q_r);
    signal = std::fma(y, y, signal);
    noise = std::fma(x - y, x - y, noise);
    if (d > allowed) {
      if (lines < kElementLines) {
        KIVRA_DEBUG(kSource4, 95,
                    "difference=%" PRId64 ", steps allowed=%d, at index [%zd,%zd,%zd,%zd], dut val: %x, ref val: %x\n",
                    d, allowed, i[0], i[1], i[2], i[3], static_cast<unsigned>(q_d), static_cast<unsigned>(q_r));
        ++lines;
      }
      ++mismatches;
    }
    largest = std::max(largest, d);
    return true;
  });
  KIVRA_DEBUG(kSource4, 104, "total number of elements that are further than %d steps: %d\n", allowed,
              static_cast<int>(mismatches));
  KIVRA_DEBUG(kSource4, 105, "maximum step difference: %" PRId64 "\n", largest);
  KIVRA_DEBUG(kSource4, 106, "SNR=%f maximum step difference: %" PRId64 "\n", 10.0 * double{std::log10(signal / noise)},
              largest);
  return mismatches != 0 ? GraphStatus::ValueMismatch : GraphStatus::Ok;
}

GraphStatus close_steps_5d_quant(const Tensor& dut, const Tensor& ref, const Tensor& steps) {
  if (const GraphStatus shapes = check_dims(ref, dut); failed(shapes)) return shapes;
  if (!same_quantization(dut, ref)) {
    KIVRA_DEBUG(kSource, 760, "quantized tensors have scale or offset mismatch\n");
    return GraphStatus::ValueMismatch;
  }
  const Instance named = instance_of("close_steps_5D_quant", dut, ref, false);
  KIVRA_DEBUG(kSource, 765, KIVRA_INSTANCE_FORMAT ", dut rank=%zd dims=%zdx%zdx%zdx%zdx%zd\n", named.function,
              named.dut_type, named.ref_type, size_t{5}, size_t{dut.dim(0)}, size_t{dut.dim(1)}, size_t{dut.dim(2)},
              size_t{dut.dim(3)}, size_t{dut.dim(4)});
  KIVRA_DEBUG(kSource, 766, KIVRA_INSTANCE_FORMAT ", ref rank=%zd dims=%zdx%zdx%zdx%zdx%zd\n", named.function,
              named.dut_type, named.ref_type, size_t{5}, size_t{ref.dim(0)}, size_t{ref.dim(1)}, size_t{ref.dim(2)},
              size_t{ref.dim(3)}, size_t{ref.dim(4)});
  const int32_t allowed = truncate_to<int32_t>(scalar<float>(steps));
  uint32_t mismatches = 0, lines = 0;
  int64_t largest = 0;
  verify::walk_elements(dut, 5, [&](const Index5& i) {
    const std::span<const Coord> at(i.data(), 5);
    const int64_t q_d = stored_at(dut, dut.element_addr(at)), q_r = stored_at(ref, ref.element_addr(at));
    const int64_t d = q_d > q_r ? q_d - q_r : q_r - q_d;
    if (d > allowed) {
      if (lines < kElementLines) {
        KIVRA_DEBUG(kSource, 783,
                    "difference=%" PRId64 ", steps allowed=%d, at index [%zd,%zd,%zd,%zd,%zd], dut val: %" PRId64
                    ", ref val: %" PRId64 "\n",
                    d, allowed, i[0], i[1], i[2], i[3], i[4], q_d, q_r);
        ++lines;
      }
      ++mismatches;
    }
    largest = std::max(largest, d);
    return true;
  });
  KIVRA_DEBUG(kSource, 792, "total number of elements that are further than %d steps: %d\n", allowed,
              static_cast<int>(mismatches));
  KIVRA_DEBUG(kSource, 793, "maximum step difference: %" PRId64 "\n", largest);
  return mismatches != 0 ? GraphStatus::ValueMismatch : GraphStatus::Ok;
}

GraphStatus close_steps_plain(const Tensor& dut, const Tensor& ref, const Tensor& steps) {
  if (const GraphStatus shapes = check_dims(ref, dut); failed(shapes)) return shapes;
  const float allowed = scalar<float>(steps);
  const size_t rank = dut.rank();
  if (rank != 4 && rank != 5) return GraphStatus::RankMismatch;
  if (const GraphStatus held = verify::refuse_without_values(dut, ref, "Close_Steps_Plain"); failed(held)) return held;
  uint32_t mismatches = 0, lines = 0;
  verify::walk_elements(dut, rank, [&](const Index5& i) {
    const float x = verify::real_at(dut, i, rank), y = verify::real_at(ref, i, rank);
    const float d = std::fabs(x - y);
    const bool nan_x = std::isnan(x), nan_y = std::isnan(y);
    // The same infinity in both leaves a NaN difference, and matches; a negative allowance fails equal elements too.
    const bool mismatch = nan_x != nan_y || (!nan_x && d > allowed);
    if (!mismatch) return true;
    if (lines < kElementLines) {
      if (rank == 5) {
        KIVRA_DEBUG(kSource, 830,
                    "difference=%f, steps allowed=%f, at index [%zd,%zd,%zd,%zd,%zd], dut val: %f, ref val: %f\n",
                    double{d}, double{allowed}, i[0], i[1], i[2], i[3], i[4], double{x}, double{y});
      } else {
        KIVRA_DEBUG(kSource, 834,
                    "difference=%f, steps allowed=%f, at index [%zd,%zd,%zd,%zd], dut val: %f, ref val: %f\n",
                    double{d}, double{allowed}, i[0], i[1], i[2], i[3], double{x}, double{y});
      }
      ++lines;
    }
    ++mismatches;
    return true;
  });
  KIVRA_DEBUG(kSource, 842, "total number of elements that are further than %f steps: %d\n", double{allowed},
              static_cast<int>(mismatches));
  return mismatches != 0 ? GraphStatus::ValueMismatch : GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<close_steps_5d_quant>, {"Close_Steps_Quant@{f5B*2,F5B.f5B,f5H*2,F5H.f5H}.t"}, verify::kFlags},
    {op<close_steps_quant<false>>,
     {"Close_Steps_Quant@{fB*2,fH*2,cB*2,cB.fB,CB.cB,CB.fB,cH*2,cH.fH,CH.fH,fb*2,fh*2,fs*2,fs.fi,Ci.fi,ci.fi,Fi.fi}.t"},
     verify::kFlags},
    {op<close_steps_quant<true>>, {"Close_Steps_Quant@{FB.fB,FH.fH}.t"}, verify::kFlags},
    {op<close_steps_plain>, {"Close_Steps_Plain@t*3"}, verify::kFlags},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
