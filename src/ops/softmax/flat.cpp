// Softmax along the last axis: the reference for any tensor, and the fast forms for flat codes.
#include <cmath>

#include "kernels/softmax/flat_softmax.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// The row's pivot is the element whose beta x is the largest, its smallest element where beta is negative, so that no
// exponential overflows. Each exponential is computed twice, once for the sum and once for its share, rather than kept
// in the output, whose encoding may not hold 1.
void softmax_row(Tensor& out, const Tensor& in, size_t first, size_t last, float beta) {
  float pivot = in.get_float(first);
  for (size_t i = first; i < last; ++i) {
    pivot = beta < 0 ? std::fmin(in.get_float(i), pivot) : std::fmax(in.get_float(i), pivot);
  }
  const auto weight = [&](size_t i) { return std::exp((in.get_float(i) - pivot) * beta); };
  float sum = 0;
  for (size_t i = first; i < last; ++i) sum += weight(i);
  const float reciprocal = 1 / sum;
  for (size_t i = first; i < last; ++i) out.set_float(i, weight(i) * reciprocal);
}

// The generic form gives its output the input's sizes within the storage that the graph gave it; the typed forms'
// outputs must have them already.
template <bool kIsGeneric>
GraphStatus softmax_impl(Tensor& out, const Tensor& in, const Tensor& beta) {
  KIVRA_DEBUG("softmax", 36, "reference softmax (softmax_impl<%s>)\n", in.type().name);
  if (!hold_values({&out, &in}) || !(kIsGeneric ? out.set_dims(in) : same_dims(out, in))) {
    return GraphStatus::ShapeMismatch;
  }
  const float coefficient = scalar<float>(beta);
  const size_t depth = in.rank() >= Index4::kAxes ? in.dims().back() : 1;
  for (size_t row = 0; row < in.element_count(); row += depth) softmax_row(out, in, row, row + depth, coefficient);
  return GraphStatus::Ok;
}

template <typename Code, auto kKernel>
GraphStatus softmax_fast_impl(FlatTensor<float>& out, const FlatTensor<Code>& in, const Tensor& beta) {
  const int line = sizeof(Code) == 2 && in.dim(kDepth) == 2 ? 72 : 28;
  KIVRA_DEBUG("softmax_fast_kernels", line, "fast softmax (softmax_fast_impl<%s>)\n", in.type().name);
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  kKernel(out.data(), in.data(), in.interface_scale() * scalar<float>(beta), in.dim(kDepth),
          size_of_axes(in, kBatch, kDepth));
  return GraphStatus::Ok;
}

// The table has beta and both steps in it.
GraphStatus softmax_d2_withbeta_fast_wrapper(FlatTensor<uint8_t>& out, const FlatTensor<uint8_t>& in,
                                             const Tensor& /*beta*/, const FlatTensor<uint8_t>& table) {
  if (out.element_count() != in.element_count() || in.element_count() % 2 != 0) return GraphStatus::ShapeMismatch;
  softmax_b_d2_approx(out.data(), in.data(), parameter_span<uint8_t>(table, 256).data(), in.element_count());
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<softmax_impl<true>>, {"Softmax@t*3"}},
    {op<softmax_impl<false>>, {"Softmax@{ff,Ff,fB,FB}*2.t"}},
    {op<softmax_fast_impl<uint8_t, softmax_approx>>, {"Softmax@{f,F}f.{f,F}B.t"}, op_flags::kVector},
    {op<softmax_fast_impl<uint16_t, softmax_h_approx>>, {"Softmax@{f,F}f.{f,F}H.t"}, op_flags::kVector},
    {op<softmax_d2_withbeta_fast_wrapper>, {"Softmax.d2@{f,F}B*2.t.fB"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
