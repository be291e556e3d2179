// What a matrix product on the vector unit needs of its weights and bias: the pad tables that bring columns to whole
// chunks and depths to whole groups, the packing itself, and the weight sums, which carry the bias and cancel the
// activation's offset.

#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/arithmetic.h"
#include "kernels/q31_factor.h"
#include "kernels/vector_matmul.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

constexpr const char* kSource = "matmul_opt";

size_t round_up(size_t value, size_t step) { return (value + step - 1) / step * step; }
size_t rows_of(const Tensor& t) { return size_t{t.dim(0)} * t.dim(1) * t.dim(2); }

template <typename T>
GraphStatus repack_matmul_weights(FlatTensor<T>& out, const FlatTensor<T>& in) {
  const size_t chunks = out.dim(0), groups = out.dim(1);
  if (out.dim(2) != kMatmulChunk || out.dim(3) != 4) {
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, 171,
                      "matmul weight repack got invalid weight repack shape: [%zu,%zu,%zu,%zu]\n", size_t{out.dim(0)},
                      size_t{out.dim(1)}, size_t{out.dim(2)}, size_t{out.dim(3)});
  }
  const size_t depth = in.dim(3);
  if (rows_of(in) < chunks * kMatmulChunk || depth < 4 * groups) return GraphStatus::ShapeMismatch;
  const int32_t in_offset = in.interface_offset(), out_offset = out.interface_offset();
  const float in_scale = in.interface_scale(), out_recip = out.interface_scale_recip();
  const auto requantized = [&](T code) {
    const float real = in_scale * static_cast<float>(int64_t{code} - in_offset);
    return saturate_cast<T>(round_to<int32_t>(std::fma(real, out_recip, static_cast<float>(out_offset))));
  };
  T* packed = out.data();
  for (size_t o = 0; o < chunks; ++o) {
    for (size_t g = 0; g < groups; ++g) {
      for (size_t j = 0; j < kMatmulChunk; ++j) {
        const T* row = in.data() + (o * kMatmulChunk + j) * depth + 4 * g;
        for (size_t k = 0; k < 4; ++k) *packed++ = requantized(row[k]);
      }
    }
  }
  return GraphStatus::Ok;
}

// A table of (before, after) for the axes b, h, w and d; only the ends of the last two grow.
GraphStatus write_paddings(FlatTensor<int32_t>& table, size_t width_after, size_t depth_after) {
  const size_t row = table.dim(3);
  if (row < 2 || table.element_count() < 3 * row + 2) return GraphStatus::ShapeMismatch;
  for (size_t axis = 0; axis < 4; ++axis) table.data()[axis * row] = table.data()[axis * row + 1] = 0;
  table.data()[2 * row + 1] = static_cast<int32_t>(width_after);
  table.data()[3 * row + 1] = static_cast<int32_t>(depth_after);
  return GraphStatus::Ok;
}

GraphStatus gen_weight_paddings(FlatTensor<int32_t>& table, const Tensor& weights) {
  const size_t columns = weights.dim(2), depth = weights.dim(3);
  const size_t column_pad = round_up(columns, kMatmulChunk) - columns, depth_pad = round_up(depth, 4) - depth;
  KIVRA_DEBUG(kSource, 99, "gen_weight_paddings: outdepth: %zu pad by %zu, in depth: %zu pad by %zu\n", columns,
              column_pad, depth, depth_pad);
  return write_paddings(table, column_pad, depth_pad);
}

GraphStatus gen_gemmsumA_paddings(FlatTensor<int32_t>& table, const Tensor& weights) {
  const size_t columns = weights.dim(2), pad = round_up(columns, kMatmulChunk) - columns;
  KIVRA_DEBUG(kSource, 136, "gen_gemmsumA_paddings: outdepth: %zu pad by %zu\n", columns, pad);
  return write_paddings(table, 0, pad);
}

GraphStatus gen_bias_paddings(FlatTensor<int32_t>& table, const Tensor& bias) {
  const size_t columns = bias.dim(3), pad = round_up(columns, kMatmulChunk) - columns;
  KIVRA_DEBUG(kSource, 114, "gen_weight_paddings: outdepth: %zu pad by %zu\n", columns, pad);
  return write_paddings(table, 0, pad);
}

// The activation's offset, as a real number cut to an integer.
int32_t activation_offset(const Tensor& operand) { return truncate_to<int32_t>(scalar<float>(operand)); }

// Whether the weights hold the rows that the sums read, [b, 0, n, 0..depth), or no row is read at all.
bool holds_weight_rows(const Tensor& w) { return w.dim(1) != 0 || w.dim(0) == 0 || w.dim(2) == 0 || w.dim(3) == 0; }

GraphStatus refuse_weights(int line, const char* function, const Tensor& w) {
  return KIVRA_FAIL(GraphStatus::ShapeMismatch, kSource, line, "%s got invalid weight shape: [%zu,%zu,%zu,%zu]\n",
                    function, size_t{w.dim(0)}, size_t{w.dim(1)}, size_t{w.dim(2)}, size_t{w.dim(3)});
}

// -za times the sum of the stored weights of each row, for weights of one row per output column.
template <typename T>
GraphStatus compute_in_offset_vec(FlatTensor<int32_t>& out, const FlatTensor<T>& w, const Tensor& offset) {
  if (out.dim(0) != w.dim(0) || !holds_weight_rows(w)) {
    return refuse_weights(210, "matmul_SORVIK_compute_in_offset_vec", w);
  }
  const size_t batches = w.dim(0), columns = w.dim(2), depth = w.dim(3);
  if (out.element_count() < batches * columns) return GraphStatus::ShapeMismatch;
  const uint32_t za = static_cast<uint32_t>(activation_offset(offset));
  const size_t batch_stride = size_t{w.dim(1)} * columns * depth;
  int32_t* sums = out.data();
  for (size_t b = 0; b < batches; ++b) {
    for (size_t n = 0; n < columns; ++n) {
      const T* row = w.data() + b * batch_stride + n * depth;
      int32_t sum = 0;
      for (size_t k = 0; k < depth; ++k) sum = wrapping_add(sum, int32_t{row[k]});
      *sums++ = static_cast<int32_t>(0u - za * static_cast<uint32_t>(sum));
    }
  }
  return GraphStatus::Ok;
}

// The same for weights laid out as slices of 32 columns: lane i of a slice sums every value of column i.
template <typename T>
GraphStatus compute_in_offset_vec_alt(FlatTensor<int32_t>& out, const FlatTensor<T>& w, const Tensor& offset) {
  if (out.dim(0) != w.dim(0)) return refuse_weights(267, "matmul_SORVIK_compute_in_offset_vec_alt", w);
  const size_t slices = size_t{w.dim(0)} * w.dim(1), slice_bytes = size_t{w.dim(2)} * w.dim(3);
  if (out.element_count() < slices * kMatmulChunk) return GraphStatus::ShapeMismatch;
  const uint32_t za = static_cast<uint32_t>(activation_offset(offset)) & 0xFF;
  int32_t* sums = out.data();
  for (size_t s = 0; s < slices; ++s, sums += kMatmulChunk) {
    int32_t lanes[kMatmulChunk] = {};
    const T* slice = w.data() + s * slice_bytes;
    for (size_t p = 0; p < slice_bytes; ++p) lanes[p % kMatmulChunk] += slice[p];
    for (size_t i = 0; i < kMatmulChunk; ++i) sums[i] = static_cast<int32_t>(0u - za * static_cast<uint32_t>(lanes[i]));
  }
  return GraphStatus::Ok;
}

// -za times each row's sum in 64 bits, in the split form. The last chunk of a batch is filled with zeros past its
// rows.
GraphStatus compute_in_offset_vec_i64(FlatTensor<int32_t>& out, const FlatTensor<uint8_t>& w, const Tensor& offset) {
  if (!holds_weight_rows(w)) return refuse_weights(__LINE__, "matmul_SORVIK_compute_in_offset_vec_i64", w);
  const size_t batches = w.dim(0), columns = w.dim(2), depth = w.dim(3);
  const size_t chunks = (columns + kMatmulChunk - 1) / kMatmulChunk;
  if (out.element_count() < batches * chunks * 2 * kMatmulChunk) return GraphStatus::ShapeMismatch;
  const int64_t za = activation_offset(offset);
  const size_t batch_stride = size_t{w.dim(1)} * columns * depth;
  int32_t* words = out.data();
  for (size_t b = 0; b < batches; ++b) {
    for (size_t c = 0; c < chunks; ++c, words += 2 * kMatmulChunk) {
      for (size_t j = 0; j < kMatmulChunk; ++j) {
        const size_t n = c * kMatmulChunk + j;
        int64_t sum = 0;
        if (n < columns) {
          const uint8_t* row = w.data() + b * batch_stride + n * depth;
          for (size_t k = 0; k < depth; ++k) sum += row[k];
        }
        set_split_word(words, j, -za * sum);
      }
    }
  }
  return GraphStatus::Ok;
}

GraphStatus refuse_bias_shapes() {
  return KIVRA_FAIL(GraphStatus::Failed, kSource, 328, "matmul_add_bias_to_weight_sum got invalid shapes!\n");
}

// The bias, in its own scale, joins weight sums in the accumulators' scale. Every row of the sums takes the bias's
// only row, or its own.
GraphStatus matmul_add_bias_to_weight_sum(FlatTensor<int32_t>& out, const FlatTensor<int32_t>& ws,
                                          const FlatTensor<int32_t>& bias) {
  const size_t rows = ws.dim(0), columns = out.dim(3);
  const bool single_rows =
      ws.dim(1) == 1 && out.dim(1) == 1 && bias.dim(1) == 1 && ws.dim(2) == 1 && out.dim(2) == 1 && bias.dim(2) == 1;
  if (ws.dim(0) != out.dim(0) || !single_rows || bias.dim(3) != ws.dim(3)) return refuse_bias_shapes();
  // Rows of other lengths, or a bias of neither one row nor one for each, would be read or written past their end.
  if (ws.dim(3) != columns || (bias.dim(0) != 1 && bias.dim(0) != rows)) return refuse_bias_shapes();
  const float out_scale = out.interface_scale(), bias_scale = bias.interface_scale();
  if (ws.interface_scale() != out_scale) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 336,
                      "matmul_add_bias_to_weight_sum weight sum scale: %f != output scale: %f\n",
                      double{ws.interface_scale()}, double{out_scale});
  }
  if (bias.interface_offset() != 0 || out.interface_offset() != 0) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 344,
                      "matmul_add_bias_to_weight_sum 0!= bias_offset: %d or 0!= out_offset: %d\n",
                      bias.interface_offset(), out.interface_offset());
  }
  const float ratio = bias_scale / out_scale;
  const Q31Factor factor = Q31Factor::of(ratio);
  const bool requantize = std::fabs(out_scale - bias_scale) > 1e-5f;
  KIVRA_DEBUG(kSource, 364, "MatMul_add_bias_to_weight_sum execute! %s\n",
              requantize ? "will requantize bias" : "bias does not need requantize");
  if (requantize) {
    KIVRA_DEBUG(kSource, 370,
                "MatMul_add_bias_to_weight_sum bias scale: %f, out scale: %f, will use q_scale: %u to represent real "
                "scale: %.23f\n",
                double{bias_scale}, double{out_scale}, static_cast<uint32_t>(factor.multiplier), double{ratio});
  }
  // The rescaled bias and its sum are formed in 64 bits and saturated once. The bias's shift saturates in 64 bits, so
  // that one which it takes beyond them saturates the sum on its own side.
  const auto rescaled = [&](int32_t value) -> int64_t {
    return requantize ? std::clamp(factor.apply_wide(value), INT64_MIN / 2, INT64_MAX / 2) : value;
  };
  for (size_t r = 0; r < rows; ++r) {
    const int32_t* sums = ws.data() + r * columns;
    const int32_t* added = bias.data() + (bias.dim(0) == rows ? r : 0) * columns;
    int32_t* result = out.data() + r * columns;
    for (size_t n = 0; n < columns; ++n) result[n] = saturate_cast<int32_t>(sums[n] + rescaled(added[n]));
  }
  return GraphStatus::Ok;
}

// A bias already in accumulator units, added to 64-bit weight sums chunk by chunk; a partial last chunk takes zeros
// past the bias's columns.
GraphStatus matmul_add_bias_to_weight_sum_i64(FlatTensor<int32_t>& out, const FlatTensor<int32_t>& ws,
                                              const FlatTensor<int32_t>& bias) {
  const size_t rows = ws.dim(0), columns = bias.dim(3);
  const size_t chunks = (columns + kMatmulChunk - 1) / kMatmulChunk, row_words = chunks * 2 * kMatmulChunk;
  if (ws.element_count() < rows * row_words || out.element_count() < rows * row_words ||
      bias.element_count() < rows * columns) {
    return refuse_bias_shapes();
  }
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < chunks; ++c) {
      const int32_t* sums = ws.data() + r * row_words + c * 2 * kMatmulChunk;
      int32_t* result = out.data() + r * row_words + c * 2 * kMatmulChunk;
      for (size_t j = 0; j < kMatmulChunk; ++j) {
        const size_t n = c * kMatmulChunk + j;
        const int64_t added = n < columns ? bias.data()[r * columns + n] : 0;
        set_split_word(
            result, j,
            static_cast<int64_t>(static_cast<uint64_t>(split_word_at(sums, j)) + static_cast<uint64_t>(added)));
      }
    }
  }
  return GraphStatus::Ok;
}

// Graphs may place weights and sums in either memory. The bias pad's QuantInt32 bias is the type of the bias that
// the weight-sum ops take.
constexpr OpVariant kVariants[] = {
    {op<repack_matmul_weights<uint8_t>>, {"MatMul_SORVIK_weight_repacking@{f,F}B*2"}, op_flags::kVector},
    {op<repack_matmul_weights<int8_t>>, {"MatMul_SORVIK_weight_repacking@{f,F}b*2"}, op_flags::kVector},
    {op<gen_weight_paddings>, {}, op_flags::kVector, {"MatMul_SORVIK_weight_pad@fi.{f,F}{b,B}"}},
    {op<gen_gemmsumA_paddings>, {}, op_flags::kVector, {"MatMul_SORVIK_gemmsumA_pad@fi.{f,F}{b,B}"}},
    {op<gen_bias_paddings>, {}, op_flags::kVector, {"MatMul_SORVIK_bias_pad@fi.[f,F]s"}},
    {op<compute_in_offset_vec<uint8_t>>, {}, op_flags::kVector, {"MatMul_SORVIK_in_offset_vec@[f,F]s.[f,F]B.t"}},
    {op<compute_in_offset_vec<int8_t>>, {}, op_flags::kVector, {"MatMul_SORVIK_in_offset_vec@[f,F]s.[f,F]b.t"}},
    {op<compute_in_offset_vec_alt<uint8_t>>,
     {},
     op_flags::kVector,
     {"MatMul_SORVIK_in_offset_vec_alt@[f,F]s.[f,F]B.t"}},
    {op<compute_in_offset_vec_alt<int8_t>>, {}, op_flags::kVector, {"MatMul_SORVIK_in_offset_vec_alt@[f,F]s.[f,F]b.t"}},
    {op<compute_in_offset_vec_i64>, {}, op_flags::kVector, {"MatMul_SORVIK_in_offset_vec_i64@[f,F]s.[f,F]B.t"}},
    {op<matmul_add_bias_to_weight_sum>,
     {"MatMul_add_bias_to_weight_sum@{f,F}s*3"},
     op_flags::kVector,
     {"MatMul_add_bias_to_weight_sum@[f,F]s*3"}},
    {op<matmul_add_bias_to_weight_sum_i64>,
     {"MatMul_add_bias_to_weight_sum_i64@{f,F}s*3", "MatMul_add_bias_to_weight_sum_i64@Fs*2.fs"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
