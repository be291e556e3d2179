// One-hot: every index of a [1, I0, I1, I2] tensor becomes a run along one output axis, the on value at the index's
// place and the off value elsewhere; the index dimensions fill the other three output axes in order. A depth-split op
// covers the indices start .. start + depth - 1 of a deeper axis. The on and off values are written as output codes:
// float16 ops convert scalars of any type; the typed ops take the off value's code as it is and requantize the on value
// from its float16 rounding.

#include <cmath>
#include <optional>

#include "kernels/float16.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/row_mover.h"
#include "ops_framework/foundation/view.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

int64_t truncated(const Tensor& tensor) { return truncate_to<int64_t>(scalar<float>(tensor)); }

template <typename Code>
GraphStatus onehot(Tensor& out, const Tensor& indices, const Tensor& depth_operand, const Tensor& axis_operand, Code on,
                   Code off, int64_t start) {
  if (out.rank() != 4 || indices.rank() != 4 || indices.type().is_shape()) return GraphStatus::ShapeMismatch;
  const int64_t depth = truncated(depth_operand);
  const float axis_value = scalar<float>(axis_operand);
  const int64_t axis = truncate_to<int64_t>((axis_value + 3.0f) - 4.0f);
  const std::array<uint32_t, 3> index_dims = {indices.dim(1), indices.dim(2), indices.dim(3)};
  const size_t count = size_t{index_dims[0]} * index_dims[1] * index_dims[2];
  const IndexReader reader = IndexReader(indices).first(count);
  // The place along the axis that index i sets, or -1 where it sets none.
  const auto place_of = [&](size_t i) -> int64_t {
    const int64_t index = truncate_to<int64_t>(static_cast<float>(static_cast<int32_t>(reader[i])));
    // In 128 bits, since the start and the depth may be anything that a float saturates to.
    const __int128 place = __int128{index} - start;
    return index == -1 || place < 0 || place >= depth ? -1 : static_cast<int64_t>(place);
  };
  bool any = false;
  for (size_t i = 0; i < count && !any; ++i) any = place_of(i) >= 0;
  const bool valid_axis = axis >= 0 && axis <= 3;
  if (any && valid_axis) {
    // Every place the indices name must lie in the output.
    for (size_t d = 0, other = 0; d < 4; ++d) {
      if (d == size_t(axis)) {
        if (out.dim(d) < depth) return GraphStatus::ShapeMismatch;
      } else if (out.dim(d) < index_dims[other++]) {
        return GraphStatus::ShapeMismatch;
      }
    }
  }
  const View<Code> to(out);
  const Index4 sizes = sizes_of(out);
  for (Coord b = 0; b < sizes.batch; ++b) {
    for (Coord h = 0; h < sizes.height; ++h) {
      for (Coord w = 0; w < sizes.width; ++w) {
        for (Coord d = 0; d < sizes.depth; ++d) to(b, h, w, d) = off;
      }
    }
  }
  if (!any) return GraphStatus::Ok;
  if (!valid_axis) {
    KIVRA_WARNING("onehot", 64, "Invalid axis, setting all values to off_value\n");
    return GraphStatus::Ok;
  }
  for (size_t i = 0; i < count; ++i) {
    const int64_t place = place_of(i);
    if (place < 0) continue;
    std::array<Coord, 3> rest = {Coord(i / (size_t{index_dims[1]} * index_dims[2])),
                                 Coord(i / index_dims[2] % index_dims[1]), Coord(i % index_dims[2])};
    std::array<Coord, 4> at;
    for (size_t d = 0, other = 0; d < 4; ++d) at[d] = d == size_t(axis) ? Coord(place) : rest[other++];
    to(at[0], at[1], at[2], at[3]) = on;
  }
  return GraphStatus::Ok;
}

uint16_t half_of(const Tensor& tensor) { return Float16(scalar<float>(tensor)).bits(); }

GraphStatus onehot_fp16(TensorOf<uint16_t>& out, const Tensor& indices, const Tensor& depth, const Tensor& axis,
                        const Tensor& on, const Tensor& off) {
  return onehot<uint16_t>(out, indices, depth, axis, half_of(on), half_of(off), 0);
}

GraphStatus onehot_fp16_split(TensorOf<uint16_t>& out, const Tensor& indices, const Tensor& depth, const Tensor& axis,
                              const Tensor& on, const Tensor& off, const Tensor& start) {
  return onehot<uint16_t>(out, indices, depth, axis, half_of(on), half_of(off), truncated(start));
}

// The first stored code of a tensor.
template <typename Code>
std::optional<Code> first_code(const Tensor& tensor) {
  const auto codes = try_parameter_span<Code>(tensor, 1);
  if (!codes) return std::nullopt;
  return (*codes)[0];
}

// A quantized on value in the output's quantization, by way of its float16 rounding.
template <typename Code>
Code requantized(Code stored, const Tensor& from, const Tensor& to) {
  const float value = from.interface_scale() * static_cast<float>(int64_t{stored} - from.interface_offset());
  const float rounded = float(Float16(value));
  const float code =
      std::nearbyint(std::fma(rounded, 1.0f / to.interface_scale(), static_cast<float>(to.interface_offset())));
  constexpr float kLowest = float(std::numeric_limits<Code>::lowest()),
                  kHighest = float(std::numeric_limits<Code>::max());
  if (!(code >= kLowest)) return std::numeric_limits<Code>::lowest();
  return code > kHighest ? std::numeric_limits<Code>::max() : static_cast<Code>(code);
}

template <typename Code, bool kFloat16>
GraphStatus onehot_typed(TensorOf<Code>& out, const Tensor& indices, const Tensor& depth, const Tensor& axis,
                         const Tensor& on, const Tensor& off) {
  const std::optional<Code> on_code = first_code<Code>(on), off_code = first_code<Code>(off);
  if (!on_code || !off_code) return GraphStatus::ShapeMismatch;
  const Code written = kFloat16 ? *on_code : requantized<Code>(*on_code, on, out);
  return onehot<Code>(out, indices, depth, axis, written, *off_code, 0);
}

constexpr OpVariant kVariants[] = {
    {op<onehot_fp16>, {"Onehot.fp16.tcm@Fe.Fi.t*4"}, op_flags::kVector, {"Onehot.fp16.tcm@[c,C]e.[f,F]i.t*4"}},
    {op<onehot_fp16_split>, {}, op_flags::kVector, {"Onehot.fp16.dsplit.tcm@[c,C,F]e.[f,F]i.t*5"}},
    {op<onehot_typed<uint8_t, false>>, {"Onehot.non.tcm.opt@fB.{F,f}i.t*2.fB*2"}, op_flags::kVector},
    {op<onehot_typed<uint16_t, false>>, {"Onehot.non.tcm.opt@{F,f}H.{F,f}i.t*2.fH*2"}, op_flags::kVector},
    {op<onehot_typed<int16_t, false>>, {"Onehot.non.tcm.opt@{F,f}h.{F,f}i.t*2.fh*2"}, op_flags::kVector},
    {op<onehot_typed<uint16_t, true>>, {"Onehot.non.tcm.opt@{F,f}e.Fi.t*2.fe*2"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
