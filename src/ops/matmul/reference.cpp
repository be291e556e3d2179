// Matrix products by plain loops. Every sum is float32 with one fused multiply-add per depth position, from depth 0
// up, starting at the bias where there is one. The generic forms read and write real numbers through the tensors'
// element interfaces; the float forms work on the elements directly.
//
// MatMul weights hold one row of K values per output column (N x K); Batch_MatMul takes a usual K x N matrix per
// (d0, d1) slice. An output row sits at the activation row's own coordinates.

#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/arithmetic.h"
#include "kernels/float16.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "matmul";

// The element access of each kind of operand.
float read(const Tensor& t, Coord b, Coord h, Coord w, Coord d) { return t.get_float(b, h, w, d); }
float read(const FlatTensor<float>& t, Coord b, Coord h, Coord w, Coord d) { return t.at(b, h, w, d); }
float read(const FlatTensor<Float16>& t, Coord b, Coord h, Coord w, Coord d) { return t.at(b, h, w, d); }
void write(Tensor& t, Coord b, Coord h, Coord w, Coord d, float value) { t.set_float(b, h, w, d, value); }
void write(FlatTensor<float>& t, Coord b, Coord h, Coord w, Coord d, float value) { t.at(b, h, w, d) = value; }
void write(FlatTensor<Float16>& t, Coord b, Coord h, Coord w, Coord d, float value) {
  t.at(b, h, w, d) = Float16(value);
}

ssize_t signed_dim(const Tensor& t, size_t i) { return t.dim(i); }

// Whether the output has a place for every row of the activation.
bool holds_rows(const Tensor& out, const Tensor& a) {
  return out.dim(0) >= a.dim(0) && out.dim(1) >= a.dim(1) && out.dim(2) >= a.dim(2);
}

// Whether the weights hold the rows that the products read, at (batch, 0, column): nothing is read where the
// activation has no rows or the rows have no depth.
bool holds_weights(const Tensor& out, const Tensor& a, const Tensor& b, Coord batches) {
  const bool reads = a.dim(0) != 0 && a.dim(1) != 0 && a.dim(2) != 0 && a.dim(3) != 0 && out.dim(3) != 0;
  return !reads || (b.dim(0) >= batches && b.dim(1) != 0);
}

// Calls `row(b, h, w)` for every row of the activation.
template <typename Row>
void for_each_row(const Tensor& a, Row row) {
  for (Coord b = 0; b < a.dim(0); ++b) {
    for (Coord h = 0; h < a.dim(1); ++h) {
      for (Coord w = 0; w < a.dim(2); ++w) row(b, h, w);
    }
  }
}

template <typename Out, typename In>
GraphStatus matmul_impl(Out& out, const In& a, const In& b) {
  KIVRA_DEBUG(kSource, 52, "matmul execute... a_dims=%zdx%zdx%zdx%zd b_dims=%zdx%zdx%zdx%zd out_dims=%zdx%zdx%zdx%zd\n",
              signed_dim(a, 0), signed_dim(a, 1), signed_dim(a, 2), signed_dim(a, 3), signed_dim(b, 0),
              signed_dim(b, 1), signed_dim(b, 2), signed_dim(b, 3), signed_dim(out, 0), signed_dim(out, 1),
              signed_dim(out, 2), signed_dim(out, 3));
  const Coord depth = a.dim(3);
  if (depth != b.dim(3)) return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, 54, "invalid matrix shapes\n");
  if (!have_four_axes({&out, &a, &b})) return GraphStatus::ShapeMismatch;
  if (a.dim(0) == 0) return GraphStatus::Ok;
  const Coord columns = out.dim(3);
  if (!hold_values({&out, &a, &b}) || !holds_rows(out, a) || b.dim(2) < columns || !holds_weights(out, a, b, 1)) {
    return GraphStatus::ShapeMismatch;
  }
  for_each_row(a, [&](Coord d0, Coord d1, Coord d2) {
    for (Coord n = 0; n < columns; ++n) {
      float sum = 0.0f;
      for (Coord k = 0; k < depth; ++k) sum = std::fma(read(a, d0, d1, d2, k), read(b, 0, 0, n, k), sum);
      write(out, d0, d1, d2, n, sum);
    }
  });
  return GraphStatus::Ok;
}

// The checks that every bias form makes before it writes.
GraphStatus check_bias_shapes(const Tensor& out, const Tensor& a, const Tensor& b, const Tensor& bias) {
  KIVRA_DEBUG(kSource, 89,
              "matmul execute... a_dims=%zdx%zdx%zdx%zd b_dims=%zdx%zdx%zdx%zd bias_dims=%zdx%zdx%zdx%zd "
              "out_dims=%zdx%zdx%zdx%zd\n",
              signed_dim(a, 0), signed_dim(a, 1), signed_dim(a, 2), signed_dim(a, 3), signed_dim(b, 0),
              signed_dim(b, 1), signed_dim(b, 2), signed_dim(b, 3), signed_dim(bias, 0), signed_dim(bias, 1),
              signed_dim(bias, 2), signed_dim(bias, 3), signed_dim(out, 0), signed_dim(out, 1), signed_dim(out, 2),
              signed_dim(out, 3));
  if (a.dim(0) != b.dim(0) || a.dim(3) != b.dim(3)) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, 91, "invalid matrix shapes\n");
  }
  if (bias.dim(0) != 1 || bias.dim(1) != 1 || bias.dim(2) != 1 || bias.dim(3) != out.dim(3)) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, 95, "invalid bias dimension %zux%zux%zux%zu\n",
                      size_t{bias.dim(0)}, size_t{bias.dim(1)}, size_t{bias.dim(2)}, size_t{bias.dim(3)});
  }
  // Each batch has its own weights, with a row for every output column.
  if (!have_four_axes({&out, &a, &b, &bias}) || !hold_values({&out, &a, &b, &bias}) || !holds_rows(out, a) ||
      b.dim(2) < out.dim(3) || !holds_weights(out, a, b, a.dim(0))) {
    return GraphStatus::ShapeMismatch;
  }
  return GraphStatus::Ok;
}

template <typename T, typename Bias = T>
GraphStatus matmul_bias_impl(T& out, const T& a, const T& b, const Bias& bias) {
  KIVRA_DEBUG(kSource, 104, "matmul_bias_impl %s \n", __PRETTY_FUNCTION__);
  if (const GraphStatus status = check_bias_shapes(out, a, b, bias); status != GraphStatus::Ok) return status;
  const Coord depth = a.dim(3);
  for_each_row(a, [&](Coord d0, Coord d1, Coord d2) {
    for (Coord n = 0; n < out.dim(3); ++n) {
      float sum = read(bias, 0, 0, 0, n);
      for (Coord k = 0; k < depth; ++k) sum = std::fma(read(a, d0, d1, d2, k), read(b, d0, 0, n, k), sum);
      write(out, d0, d1, d2, n, sum);
    }
  });
  return GraphStatus::Ok;
}

// Uint16 activations by uint8 weights: exact integer sums, then one rescale of the sum and the bias into the output's
// codes, rounded to nearest even and saturated.
GraphStatus matmul_bias_u16(FlatTensor<uint16_t>& out, const FlatTensor<uint16_t>& a, const FlatTensor<uint8_t>& b,
                            const Tensor& bias) {
  KIVRA_DEBUG(kSource, 136, "matmul_bias_impl %s \n", __PRETTY_FUNCTION__);
  if (const GraphStatus status = check_bias_shapes(out, a, b, bias); status != GraphStatus::Ok) return status;
  const Coord depth = a.dim(3);
  const int32_t a_offset = a.interface_offset();
  const int32_t b_offset = b.interface_offset();
  const float product_scale = a.interface_scale() * b.interface_scale();
  const float out_recip = out.interface_scale_recip();
  const float out_offset = static_cast<float>(out.interface_offset());
  for_each_row(a, [&](Coord d0, Coord d1, Coord d2) {
    for (Coord n = 0; n < out.dim(3); ++n) {
      int64_t sum = 0;
      for (Coord k = 0; k < depth; ++k) {
        // Each product of codes less their offsets is a 32-bit one, as the DSP forms it.
        sum += wrapping_mul(wrapping_sub(int32_t{a.at(d0, d1, d2, k)}, a_offset),
                            wrapping_sub(int32_t{b.at(d0, 0, n, k)}, b_offset));
      }
      const float real = std::fma(product_scale, static_cast<float>(sum), bias.get_float(0, 0, 0, n));
      const float code = std::nearbyint(std::fma(real, out_recip, out_offset));
      out.at(d0, d1, d2, n) = static_cast<uint16_t>(std::clamp(code, 0.0f, 65535.0f));
    }
  });
  return GraphStatus::Ok;
}

template <typename T>
GraphStatus batch_matmul(T& out, const T& a, const T& b) {
  const Coord depth = a.dim(3);
  const Coord columns = b.rank() == 4 ? b.dim(3) : 1;
  if (a.dim(0) < 1) return GraphStatus::Ok;
  if (!hold_values({&out, &a, &b}) || b.dim(0) < a.dim(0) || b.dim(1) < a.dim(1) || b.dim(2) < depth ||
      !holds_rows(out, a) || out.dim(3) < columns) {
    return GraphStatus::ShapeMismatch;
  }
  for_each_row(a, [&](Coord d0, Coord d1, Coord m) {
    for (Coord n = 0; n < columns; ++n) {
      float sum = 0.0f;
      for (Coord k = 0; k < depth; ++k) sum = std::fma(read(a, d0, d1, m, k), read(b, d0, d1, k, n), sum);
      write(out, d0, d1, m, n, sum);
    }
  });
  return GraphStatus::Ok;
}

using Floats = FlatTensor<float>;
using Halves = FlatTensor<Float16>;

constexpr OpVariant kVariants[] = {
    {op<batch_matmul<Tensor>>, {"Batch_MatMul@t*3"}, op_flags::kVector},
    {op<batch_matmul<Floats>>, {"Batch_MatMul@ff*3"}, op_flags::kVector},
    {op<matmul_impl<Tensor, Tensor>>, {"MatMul@t*3"}, op_flags::kVector},
    {op<matmul_impl<Floats, Floats>>, {"MatMul@ff*3"}, op_flags::kVector},
    {op<matmul_bias_impl<Tensor>>, {"MatMul_bias@t*4", "MatMul_bias.const@t*4"}, op_flags::kVector},
    {op<matmul_bias_impl<Floats>>, {"MatMul_bias@ff*4", "MatMul_bias.const@ff*4"}, op_flags::kVector},
    {op<matmul_bias_impl<Halves>>, {"MatMul_bias@fe*4"}, op_flags::kVector},
    {op<matmul_bias_u16>, {"MatMul_bias@fH*2.fB.t"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
