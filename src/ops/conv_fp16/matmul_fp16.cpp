// Float16 products of flat matrices with a bias for each column: out (n, i, m, j) = bias j + the dot product of A's
// row (n, i, m) with B's row j of batch n, whose rows are the output's columns. Every plane of A meets the first plane
// of B's batch.
//
// The product is the engine's 1 x 1 convolution of A's rows: each column sums from +0 with one fma a term, in the
// order of K, so any K gives the same bits on every instruction set.

#include <functional>

#include "kernels/matrix_fp16/conv_engine.h"
#include "kernels/simd.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using matrix_fp16::ConvGeometry;
using matrix_fp16::kTileChannels;

struct ProductPlan {
  GraphStatus status = GraphStatus::Ok;
  ConvGeometry geometry;             // a row of the batch's rows of A as pixels
  matrix_fp16::KeptWeights columns;  // B's rows of every batch, widened as the engine's weights
  WorkArea<float> rows, biases;      // A's rows of one batch and the biases, widened
  WorkArea<float> sums;
};

GraphStatus check_shapes(const Tensor& out, const Tensor& a, const Tensor& b, const Tensor& bias) {
  const size_t rows = size_t{a.dim(kHeight)} * a.dim(kWidth);
  if (a.dim(kBatch) != b.dim(kBatch) || a.dim(kDepth) != b.dim(kDepth)) {
    KIVRA_ERROR("fp16_matmul", 40, "invalid matrix shapes\n");
    return GraphStatus::ShapeMismatch;
  }
  if (bias.dim(kBatch) != 1 || bias.dim(kHeight) != 1 || bias.dim(kWidth) != 1 || bias.dim(kDepth) != out.dim(kDepth)) {
    KIVRA_ERROR("fp16_matmul", 44, "invalid bias dimension %ux%ux%ux%u\n", bias.dim(0), bias.dim(1), bias.dim(2),
                bias.dim(3));
    return GraphStatus::ShapeMismatch;
  }
  // B's rows and the output's rows are counted here, though the text of the shapes leaves them to the host.
  if (b.dim(kWidth) < out.dim(kDepth) || out.dim(kBatch) != a.dim(kBatch) ||
      size_t{out.dim(kHeight)} * out.dim(kWidth) != rows) {
    return GraphStatus::ShapeMismatch;
  }
  return GraphStatus::Ok;
}

ProductPlan plan_product(Tensor& out, const Tensor& a, const Tensor& b, const Tensor& bias) {
  ProductPlan plan;
  plan.status = check_shapes(out, a, b, bias);
  if (failed(plan.status)) return plan;
  ConvGeometry& g = plan.geometry;
  g.depth = a.dim(kDepth);
  g.out_height = 1;
  g.out_width = size_t{a.dim(kHeight)} * a.dim(kWidth);
  g.out_depth = out.dim(kDepth);
  if (g.out_width == 0 || g.out_depth == 0) return plan;
  const size_t batches = a.dim(kBatch);
  plan.columns = matrix_fp16::KeptWeights(b.element_count() * sizeof(Float16), batches * g.weight_floats());
  plan.rows = WorkArea<float>(g.out_width * g.depth);
  plan.biases = WorkArea<float>(g.out_depth);
  plan.sums = WorkArea<float>(g.out_width * g.tiles() * kTileChannels);
  return plan;
}

GraphStatus matmul_bias_fp16(const ProductPlan& plan, FlatTensor<Float16>& out, const FlatTensor<Float16>& a,
                             const FlatTensor<Float16>& b, const FlatTensor<Float16>& bias) {
  const ConvGeometry& g = plan.geometry;
  if (failed(plan.status) || plan.rows.items_per_part() == 0) return plan.status;
  const size_t k = g.depth, n = g.out_depth, rows = g.out_width, lanes = g.tiles() * kTileChannels;
  const std::span<float> widened = plan.rows.part(OsS{}), column_biases = plan.biases.part(OsS{}),
                         sums = plan.sums.part(OsS{});
  const std::span<const Float16> a_values = a.elements(), b_values = b.elements(), biases = bias.elements();
  const std::span<Float16> results = out.elements();
  const size_t b_batch = size_t{b.dim(kHeight)} * b.dim(kWidth) * k;
  const size_t batches = a.dim(kBatch);
  const float* const all_columns = plan.columns.of(std::as_bytes(b_values), [&](std::span<float> to) {
    for (size_t batch = 0; batch < batches; ++batch) {
      float* const columns = to.data() + batch * g.weight_floats();
      std::fill(columns, columns + g.weight_floats(), 0.0f);
      for (size_t j = 0; j < n; ++j) {
        const Float16* const coefficients = b_values.data() + batch * b_batch + j * k;
        for (size_t i = 0; i < k; ++i) columns[matrix_fp16::weight_index(g, 0, 0, i, j)] = coefficients[i];
      }
    }
  });
  const auto same = [](auto v) { return v; };
  simd::transform<float>(n, same, column_biases.data(), biases.data());
  for (size_t batch = 0; batch < batches; ++batch) {
    simd::transform<float>(rows * k, same, widened.data(), a_values.data() + batch * rows * k);
    matrix_fp16::convolve_rows(g, {widened.data(), 1, rows, k}, all_columns + batch * g.weight_floats(), 0, 1,
                               sums.data());
    Float16* const to = results.data() + batch * rows * n;
    for (size_t r = 0; r < rows; ++r) {
      simd::transform<float>(n, std::plus{}, to + r * n, sums.data() + r * lanes, column_biases.data());
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {compiled_op<matmul_bias_fp16, plan_product>,
     {"MatMul_bias_flat.fp16@fe*4", "MatMul_bias_flat.fp16.tcm@Fe*4"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
