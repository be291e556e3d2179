// Bit_Exact: a tensor under test against its reference, stored bits against stored bits. The check fails when the
// fraction of elements that differ is above a threshold, 0 unless the graph gives one. The NaN form counts two NaNs of
// a floating-point type as equal, whatever their bits.

#include <algorithm>
#include <cstring>

#include "kernels/byte_streams.h"
#include "ops/verify/element_walk.h"
#include "ops/verify/verify_flags.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/tensor_utility.h"

namespace kivra {
namespace {

constexpr const char* kSource = "close";

template <typename Bits>
Bits bits_at(const void* element) {
  Bits bits;
  std::memcpy(&bits, element, sizeof(Bits));
  return bits;
}

// Whether stored bits are a NaN of the type; types without NaN have none.
template <typename Bits>
bool is_nan_bits(DType dtype, Bits bits) {
  if constexpr (sizeof(Bits) == 4) {
    return dtype == DType::Float32 && (bits & 0x7FFFFFFFu) > 0x7F800000u;
  } else if constexpr (sizeof(Bits) == 2) {
    if (dtype == DType::Float16) return (bits & 0x7FFF) > 0x7C00;
    if (dtype == DType::BFloat16) return (bits & 0x7FFF) > 0x7F80;
  }
  return false;
}

template <typename Bits>
size_t count_inexact(const Tensor& dut, const Tensor& ref, size_t total, bool nan_equal) {
  const DType dtype = dut.dtype();
  const bool nans_count = nan_equal && (dtype == DType::Float32 || dtype == DType::Float16 || dtype == DType::BFloat16);
  size_t inexact = 0;
  if (dut.is_flat() && ref.is_flat()) {
    // Flat tensors keep their elements side by side in row-major order. Runs that are equal byte for byte, as
    // nearly all are when a check passes, are passed over at the speed of memory.
    const auto* a = static_cast<const uint8_t*>(dut.raw_data());
    const auto* b = static_cast<const uint8_t*>(ref.raw_data());
    if (same_bytes(a, b, total * sizeof(Bits))) return 0;
    constexpr size_t kRun = 1024;
    for (size_t first = 0; first < total; first += kRun) {
      const size_t end = std::min(total, first + kRun);
      if (same_bytes(a + first * sizeof(Bits), b + first * sizeof(Bits), (end - first) * sizeof(Bits))) continue;
      for (size_t i = first; i < end; ++i) {
        inexact += bits_at<Bits>(a + i * sizeof(Bits)) != bits_at<Bits>(b + i * sizeof(Bits));
      }
    }
    if (!nans_count || inexact == 0) return inexact;
    inexact = 0;
    for (size_t i = 0; i < total; ++i) {
      const Bits x = bits_at<Bits>(a + i * sizeof(Bits)), y = bits_at<Bits>(b + i * sizeof(Bits));
      inexact += x != y && !(is_nan_bits(dtype, x) && is_nan_bits(dtype, y));
    }
    return inexact;
  }
  for (size_t i = 0; i < total; ++i) {
    const Bits x = bits_at<Bits>(dut.element_addr(i)), y = bits_at<Bits>(ref.element_addr(i));
    inexact += x != y && !(nans_count && is_nan_bits(dtype, x) && is_nan_bits(dtype, y));
  }
  return inexact;
}

GraphStatus bit_exact(const Tensor& dut, const Tensor& ref, float threshold, bool nan_equal) {
  if (const GraphStatus shapes = check_dims(ref, dut); failed(shapes)) return shapes;
  if (ref.dtype() != dut.dtype()) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 618, "non matching tensor types in bit_exact.\n");
  }
  if (dut.rank() > 5) {
    return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 622, "Bit_Exact: Unsupported rank %d\n",
                      static_cast<int>(dut.rank()));
  }
  if (const GraphStatus held = verify::refuse_without_values(dut, ref, "Bit_Exact"); failed(held)) return held;
  const size_t total = dut.element_count();
  size_t inexact = 0;
  switch (dut.dtype()) {
    case DType::QUInt8:
    case DType::QInt8:
      inexact = count_inexact<uint8_t>(dut, ref, total, nan_equal);
      break;
    case DType::QUInt16:
    case DType::QInt16:
    case DType::Float16:
    case DType::BFloat16:
      inexact = count_inexact<uint16_t>(dut, ref, total, nan_equal);
      break;
    case DType::Float32:
    case DType::Int32:
    case DType::QInt32:
      inexact = count_inexact<uint32_t>(dut, ref, total, nan_equal);
      break;
    default:
      return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 640,
                        "unsupported number of bits used in tensor in bit_exact.\n");
  }
  // An empty tensor gives 0 / 0, NaN, which is above no threshold.
  const float fraction =
      static_cast<float>(static_cast<uint32_t>(inexact)) / static_cast<float>(static_cast<uint32_t>(total));
  if (fraction > threshold) {
    KIVRA_ERROR(kSource, 668, "There are %lu non exact elements out of a total of %lu\n",
                static_cast<unsigned long>(inexact), static_cast<unsigned long>(total));
    KIVRA_ERROR(kSource, 669,
                "Fraction of non exact elements is: %f which is greater than the specified threshold of: %f\n",
                double{fraction}, double{threshold});
    return GraphStatus::ValueMismatch;
  }
  return GraphStatus::Ok;
}

GraphStatus bit_exact_default(const Tensor& dut, const Tensor& ref) { return bit_exact(dut, ref, 0.0f, false); }
GraphStatus bit_exact_given(const Tensor& dut, const Tensor& ref, const Tensor& threshold) {
  return bit_exact(dut, ref, scalar<float>(threshold), false);
}
GraphStatus bit_exact_nan_default(const Tensor& dut, const Tensor& ref) { return bit_exact(dut, ref, 0.0f, true); }
GraphStatus bit_exact_nan_given(const Tensor& dut, const Tensor& ref, const Tensor& threshold) {
  return bit_exact(dut, ref, scalar<float>(threshold), true);
}

constexpr OpVariant kVariants[] = {
    {op<bit_exact_default>, {"Bit_Exact@t*2"}, verify::kFlags},
    {op<bit_exact_given>, {"Bit_Exact@t*3"}, verify::kFlags},
    {op<bit_exact_nan_default>, {"Bit_Exact_NaN@t*2"}, verify::kFlags},
    {op<bit_exact_nan_given>, {"Bit_Exact_NaN@t*3"}, verify::kFlags},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
