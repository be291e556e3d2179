// The choice of a recurrent layer's state: from candidate A while the flag stands for zero, else from candidate B.

#include <optional>

#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "tensors/tensor_utility.h"

namespace kivra {
namespace {

// Whether the flag picks the first candidate; nothing if it holds no element.
std::optional<bool> picks_first(const Tensor& flag) {
  const std::optional<float> value = try_scalar<float>(flag);
  return value ? std::optional<bool>(*value == 0.0f) : std::nullopt;
}

bool has_room(const Tensor& out, const Tensor& in) {
  return in.rank() == 4 && out.element_count() >= in.element_count();
}

GraphStatus gru_read_quant_impl(Tensor& out, const Tensor& a, const Tensor& b, const Tensor& flag) {
  const std::optional<bool> first = picks_first(flag);
  if (!first) return GraphStatus::ShapeMismatch;
  const Tensor& chosen = *first ? a : b;
  if (!has_room(out, chosen)) return GraphStatus::ShapeMismatch;
  tensor_copy_4d(out, chosen);
  return GraphStatus::Ok;
}

GraphStatus lstm_read_impl(Tensor& out1, Tensor& out2, const Tensor& a1, const Tensor& a2, const Tensor& b1,
                           const Tensor& b2, const Tensor& flag) {
  const std::optional<bool> first = picks_first(flag);
  if (!first) return GraphStatus::ShapeMismatch;
  const Tensor& chosen1 = *first ? a1 : b1;
  const Tensor& chosen2 = *first ? a2 : b2;
  if (!has_room(out1, chosen1) || !has_room(out2, chosen2)) return GraphStatus::ShapeMismatch;
  tensor_copy_4d(out1, chosen1);
  tensor_copy_4d(out2, chosen2);
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<gru_read_quant_impl>, {"Gru_Read@fH*3.fB", "Gru_Read@fB*4"}, op_flags::kVector},
    {op<lstm_read_impl>, {"Lstm_Read@fH*6.fB", "Lstm_Read@fB.fH.fB.fH.fB.fH.fB"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
