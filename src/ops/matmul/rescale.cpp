// Rescales of the integer accumulators of a matrix product into the layer's quantized output. Each ratio of scales
// becomes a Q31 factor once per execution; every accumulator is shifted, multiplied with rounding and saturated.

#include <sys/types.h>

#include <algorithm>
#include <cstdint>

#include "kernels/fixed_point.h"
#include "kernels/q31_factor.h"
#include "kernels/vector_matmul.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "matmul_opt";

void log_dims(int line, const char* what, const Tensor& in, const Tensor& out) {
  const auto dim = [](const Tensor& t, size_t i) -> ssize_t { return t.dim(i); };
  KIVRA_DEBUG(kSource, line, "%s execute... in_dims=%zdx%zdx%zdx%zd out_dims=%zdx%zdx%zdx%zd\n", what, dim(in, 0),
              dim(in, 1), dim(in, 2), dim(in, 3), dim(out, 0), dim(out, 1), dim(out, 2), dim(out, 3));
}

size_t rows_of(const Tensor& t) { return size_t{t.dim(0)} * t.dim(1) * t.dim(2); }

// The codes of each output type, from the scaled value y and the output's zero code.
struct ToUint8 {
  static constexpr int kLine = 617;
  static constexpr const char* kName = "matmul_rescale_32_to_8_sorvik";
  static constexpr int32_t kLow = 0, kHigh = 255;
  static int32_t offset(int32_t zero_code) { return zero_code; }
  static uint8_t code(int32_t y, int32_t offset) { return std::clamp(saturating_add(y, offset), kLow, kHigh); }
};
// The offset of an int16 output is 0, and it is not read.
struct ToInt16 {
  static constexpr int kLine = 652;
  static constexpr const char* kName = "matmul_rescale_32_to_16_sorvik";
  static constexpr int32_t kLow = -32768, kHigh = 32767;
  static int32_t offset(int32_t) { return 0; }
};
// Always centred on 32768, whatever the output's own offset.
struct ToUint16 {
  static constexpr int kLine = 634;
  static constexpr const char* kName = "matmul_rescale_32_to_16_sorvik";
  static constexpr int32_t kLow = 0, kHigh = 65535;
  static int32_t offset(int32_t) { return 32768; }
};

template <typename Rule, typename T>
GraphStatus rescale_matmul_wrapper(FlatTensor<T>& out, const FlatTensor<int32_t>& accumulators) {
  const Q31Factor factor = Q31Factor::of(accumulators.interface_scale() / out.interface_scale());
  log_dims(Rule::kLine, Rule::kName, accumulators, out);
  if (out.element_count() != accumulators.element_count()) return GraphStatus::ShapeMismatch;
  rescale_accumulators(out.data(), accumulators.data(), out.element_count(), factor.shift, factor.multiplier,
                       Rule::offset(out.interface_offset()), Rule::kLow, Rule::kHigh);
  return GraphStatus::Ok;
}

// Channel c takes its multiplier from m[c]; only the shift comes from the ratio, which `extra` scales too.
GraphStatus rescale_per_channel_matmul_wrapper(FlatTensor<uint8_t>& out, const FlatTensor<int32_t>& accumulators,
                                               const FlatTensor<int32_t>& multipliers, const FlatTensor<float>& extra) {
  if (extra.element_count() == 0) return GraphStatus::ShapeMismatch;
  const Q31Factor factor = Q31Factor::of(accumulators.interface_scale() * extra.elements()[0] / out.interface_scale());
  log_dims(688, "matmul_rescale_per_channel_32_to_8_sorvik", accumulators, out);
  const size_t channels = accumulators.dim(3);
  if (rows_of(out) != rows_of(accumulators) || out.dim(3) != channels || multipliers.element_count() < channels) {
    return GraphStatus::ShapeMismatch;
  }
  const std::span<const int32_t> in = accumulators.elements();
  const std::span<const int32_t> m = multipliers.elements();
  const int32_t offset = out.interface_offset();
  for (size_t i = 0; i < in.size(); ++i)
    out.data()[i] = ToUint8::code(factor.apply_with(in[i], m[i % channels]), offset);
  return GraphStatus::Ok;
}

// Each chunk of 32 values holds 32 low words (unsigned), then 32 high words (signed).
constexpr size_t kSplitChunk = 32;

GraphStatus rescale_matmul_i64_wrapper(FlatTensor<uint16_t>& out, const FlatTensor<int32_t>& accumulators) {
  const Q31Factor factor = Q31Factor::of(accumulators.interface_scale() / out.interface_scale());
  const size_t rows = rows_of(out), columns = out.dim(3);
  if (rows == 0) return GraphStatus::Ok;
  if (columns % kSplitChunk != 0 || rows_of(accumulators) != rows || accumulators.dim(3) != 2 * columns) {
    return GraphStatus::ShapeMismatch;
  }
  const int32_t offset = out.interface_offset();
  const int32_t* words = accumulators.data();
  uint16_t* codes = out.data();
  for (size_t chunk = 0; chunk < rows * columns / kSplitChunk; ++chunk, words += 2 * kSplitChunk) {
    for (size_t j = 0; j < kSplitChunk; ++j) {
      const uint64_t low = static_cast<uint32_t>(words[j]);
      const int64_t value = static_cast<int64_t>(static_cast<uint64_t>(words[kSplitChunk + j]) << 32 | low);
      *codes++ = static_cast<uint16_t>(std::clamp(saturating_add(factor.apply(value), offset), 0, 65535));
    }
  }
  return GraphStatus::Ok;
}

// Graphs may place the accumulators and the output in either memory.
constexpr OpVariant kVariants[] = {
    {op<rescale_matmul_wrapper<ToUint8, uint8_t>>, {}, op_flags::kVector, {"MatMul_SORVIK_qu8_rescale@[f,F]B.[f,F]s"}},
    {op<rescale_matmul_wrapper<ToInt16, int16_t>>, {}, op_flags::kVector, {"MatMul_SORVIK_qi16_rescale@[f,F]h.[f,F]s"}},
    {op<rescale_matmul_wrapper<ToUint16, uint16_t>>,
     {},
     op_flags::kVector,
     {"MatMul_SORVIK_qu16_rescale@[f,F]H.[f,F]s"}},
    {op<rescale_matmul_i64_wrapper>, {}, op_flags::kVector, {"MatMul_SORVIK_qu16_rescale_i64_acc@[f,F]H.[f,F]s"}},
    {op<rescale_per_channel_matmul_wrapper>,
     {},
     op_flags::kVector,
     {"MatMul_SORVIK_qu8_per_channel_rescale@[f,F]B.[f,F]s.fi.ff"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
