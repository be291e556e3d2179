// Matrix products on the vector unit: activation rows times weights in the packed layout of kernels/vector_matmul.h,
// into raw int32 accumulators. Every row of the activation meets the same weights; the rescale ops turn the
// accumulators into the layer's output.

#include <sys/types.h>

#include <cstdint>

#include "kernels/vector_matmul.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "matmul_opt";

ssize_t signed_dim(const Tensor& t, size_t i) { return t.dim(i); }
size_t rows_of(const Tensor& t) { return size_t{t.dim(0)} * t.dim(1) * t.dim(2); }
size_t groups_for(size_t depth) { return (depth + 3) / 4; }

void log_u8_dims(const Tensor& out, const Tensor& a, const Tensor& w, const Tensor& ws, const char* function) {
  KIVRA_DEBUG(kSource, 721,
              "matmul_qu8xqx8_sorvik execute... a_dims=%zdx%zdx%zdx%zd b_dims=%zdx%zdx%zdx%zd ws_dims=%zdx%zdx%zdx%zd "
              "out_dims=%zdx%zdx%zdx%zd, (%s)\n",
              signed_dim(a, 0), signed_dim(a, 1), signed_dim(a, 2), signed_dim(a, 3), signed_dim(w, 0),
              signed_dim(w, 1), ssize_t{32}, ssize_t{4}, signed_dim(ws, 0), signed_dim(ws, 1), signed_dim(ws, 2),
              signed_dim(ws, 3), signed_dim(out, 0), signed_dim(out, 1), signed_dim(out, 2), signed_dim(out, 3),
              function);
}

bool is_packed(const Tensor& w) { return w.dim(2) == kMatmulChunk && w.dim(3) == 4; }

GraphStatus refuse_weight_shape(const Tensor& w) {
  return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, 714,
                    "matmul_qu8xqx8_sorvik_impl got invalid weight shape: [%zu,%zu,%zu,%zu]\n", size_t{w.dim(0)},
                    size_t{w.dim(1)}, size_t{w.dim(2)}, size_t{w.dim(3)});
}

// Whether `rows` rows of `columns` accumulators fit the output, a row being out.dims[3] words apart.
bool holds(const Tensor& out, size_t rows, size_t columns) { return out.dim(3) >= columns && rows_of(out) >= rows; }

// Signed weights of zero offset: the activation offset's share is all in the weight sums.
GraphStatus matmul_qu8xqi8(FlatTensor<int32_t>& out, const FlatTensor<uint8_t>& a, const FlatTensor<int8_t>& w,
                           const FlatTensor<int32_t>& ws) {
  log_u8_dims(out, a, w, ws, __PRETTY_FUNCTION__);
  if (!is_packed(w)) return refuse_weight_shape(w);
  const size_t chunks = w.dim(0), groups = w.dim(1), rows = rows_of(a), columns = chunks * kMatmulChunk;
  if (rows == 0 || chunks == 0) return GraphStatus::Ok;
  if (a.dim(3) < 4 * groups || ws.element_count() < columns || !holds(out, rows, columns))
    return GraphStatus::ShapeMismatch;
  matmul_qu8xqi8_32_rows(out.data(), a.data(), w.data(), ws.data(), chunks, groups,
                         {.count = rows, .a_stride = a.dim(3), .out_stride = out.dim(3)});
  return GraphStatus::Ok;
}

// Each batch of the activation has chunks of weights and a row of weight sums of its own.
GraphStatus matmul_qu8xqu8(FlatTensor<int32_t>& out, const FlatTensor<uint8_t>& a, const FlatTensor<uint8_t>& w,
                           const FlatTensor<int32_t>& ws) {
  log_u8_dims(out, a, w, ws, __PRETTY_FUNCTION__);
  if (!is_packed(w)) return refuse_weight_shape(w);
  const size_t batches = a.dim(0);
  if (batches == 0) return GraphStatus::Ok;
  const size_t rows = size_t{a.dim(1)} * a.dim(2), depth = a.dim(3), chunks = w.dim(0) / batches;
  const size_t columns = chunks * kMatmulChunk, sums_stride = size_t{ws.dim(1)} * ws.dim(2) * ws.dim(3);
  if (rows == 0 || chunks == 0) return GraphStatus::Ok;
  if (w.dim(1) != groups_for(depth) || sums_stride < columns ||
      ws.element_count() < (batches - 1) * sums_stride + columns || !holds(out, batches * rows, columns)) {
    return GraphStatus::ShapeMismatch;
  }
  const int32_t w_zero = w.interface_offset(), a_zero = a.interface_offset();
  const size_t chunk_bytes = groups_for(depth) * kMatmulGroupBytes;
  for (size_t b = 0; b < batches; ++b) {
    matmul_qu8xqu8_32_rows(out.data() + b * rows * out.dim(3), a.data() + b * rows * depth,
                           w.data() + b * chunks * chunk_bytes, ws.data() + b * sums_stride, w_zero, a_zero, depth,
                           chunks, columns, {.count = rows, .a_stride = depth, .out_stride = out.dim(3)});
  }
  return GraphStatus::Ok;
}

// 64-bit accumulators in the split form: a row holds two words for every column.
GraphStatus matmul_qu16xqu8(FlatTensor<int32_t>& out, const FlatTensor<uint16_t>& a, const FlatTensor<uint8_t>& w,
                            const FlatTensor<int32_t>& ws) {
  KIVRA_DEBUG(kSource, 578,
              "matmul_qu16xqx8_sorvik execute... act_dims=%zdx%zdx%zdx%zd w_dims=%zdx%zdx%zdx%zd "
              "ws_dims=%zdx%zdx%zdx%zd out_dims=%zdx%zdx%zdx%zd, (%s)\n",
              signed_dim(a, 0), signed_dim(a, 1), signed_dim(a, 2), signed_dim(a, 3), signed_dim(w, 0),
              signed_dim(w, 1), signed_dim(w, 2), signed_dim(w, 3), signed_dim(ws, 0), signed_dim(ws, 1),
              signed_dim(ws, 2), signed_dim(ws, 3), signed_dim(out, 0), signed_dim(out, 1), signed_dim(out, 2),
              signed_dim(out, 3), __PRETTY_FUNCTION__);
  const size_t rows = rows_of(a), depth = a.dim(3), chunks = out.dim(3) / (2 * kMatmulChunk);
  if (rows == 0 || chunks == 0) return GraphStatus::Ok;
  if (!is_packed(w) || w.dim(0) < chunks || w.dim(1) != groups_for(depth) ||
      ws.element_count() < 2 * kMatmulChunk * chunks || rows_of(out) < rows) {
    return GraphStatus::ShapeMismatch;
  }
  const int32_t w_zero = w.interface_offset(), a_zero = a.interface_offset();
  for (size_t r = 0; r < rows; ++r) {
    matmul_qu16xqu8_64(out.data() + r * out.dim(3), a.data() + r * depth, w.data(), ws.data(), chunks, depth, w_zero,
                       a_zero);
  }
  return GraphStatus::Ok;
}

// Graphs may place every operand in either memory.
constexpr OpVariant kVariants[] = {
    {op<matmul_qu8xqi8>, {}, op_flags::kVector, {"MatMul_u8_x8@[f,F]s.[f,F]B.[f,F]b.[f,F]s"}},
    {op<matmul_qu8xqu8>, {}, op_flags::kVector, {"MatMul_u8_x8@[f,F]s.[f,F]B.[f,F]B.[f,F]s"}},
    {op<matmul_qu16xqu8>, {}, op_flags::kVector, {"MatMul_u16_x8@[f,F]s.[f,F]H.[f,F]B.[f,F]s"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
