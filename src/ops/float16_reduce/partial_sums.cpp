// Sums over the height and width of a float16 tensor in float, one per batch and channel (PartialSum_Tile), and the
// elementwise sum of such partial sums (PartialSum_TileReduce). Nothing passes through float16.
//
// A partial-sum tensor keeps the sum of batch b and channel c at element b * (h * w * d) + c of its own sizes. A
// blocked input whose first element starts a block is summed as the vector unit walks it: by groups of 8 rows, groups
// of 4 columns, then row and column; any other input row by row, column by column, announced by a warning.

#include "kernels/float16.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/operands.h"
#include "platform/log.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

using Sums = FlatTensor<float>;

size_t per_batch(const Tensor& t) { return size_t{t.dim(1)} * t.dim(2) * t.dim(3); }

bool holds_sums(const Tensor& sums, size_t batches, size_t channels) {
  return sums.rank() == 4 && sums.dim(0) >= batches && per_batch(sums) >= channels;
}

void warn_reference() { KIVRA_WARNING("fp16_partial_sum", 23, "PartialSum_Tile uses reference codes\n"); }

template <typename In>
void sum_rows_then_columns(Sums& out, const In& in) {
  for (Coord b = 0; b < in.dim(0); ++b) {
    for (Coord c = 0; c < in.dim(3); ++c) {
      float s = 0.0f;
      for (Coord h = 0; h < in.dim(1); ++h) {
        for (Coord w = 0; w < in.dim(2); ++w) s += float{in.at(b, h, w, c)};
      }
      out.data()[b * per_batch(out) + c] = s;
    }
  }
}

GraphStatus partial_sum_flat(Sums& out, const FlatTensor<Float16>& in) {
  warn_reference();
  if (!holds_sums(out, in.dim(0), in.dim(3))) return GraphStatus::ShapeMismatch;
  sum_rows_then_columns(out, in);
  return GraphStatus::Ok;
}

GraphStatus partial_sum_blocked(Sums& out, const CroutonTensor<Float16>& in) {
  if (!holds_sums(out, in.dim(0), in.dim(3))) return GraphStatus::ShapeMismatch;
  if (in.pad(1) % 8 != 0 || in.pad(2) % 4 != 0 || in.pad(3) % 32 != 0) {
    warn_reference();
    sum_rows_then_columns(out, in);
    return GraphStatus::Ok;
  }
  const Coord height = in.dim(1), width = in.dim(2);
  for (Coord b = 0; b < in.dim(0); ++b) {
    for (Coord c = 0; c < in.dim(3); ++c) {
      float s = 0.0f;
      for (Coord h0 = 0; h0 < height; h0 += 8) {
        for (Coord w0 = 0; w0 < width; w0 += 4) {
          for (Coord h = h0; h < std::min(h0 + 8, height); ++h) {
            for (Coord w = w0; w < std::min(w0 + 4, width); ++w) s += float{in.at(b, h, w, c)};
          }
        }
      }
      out.data()[b * per_batch(out) + c] = s;
    }
  }
  return GraphStatus::Ok;
}

// Inputs are added in list order, the first first.
GraphStatus partial_sum_reduce(Sums& out, const Sums& first, TensorList<const Sums> rest) {
  const size_t batches = out.dim(0), channels = out.dim(3);
  if (out.rank() != 4 || !holds_sums(first, batches, channels)) return GraphStatus::ShapeMismatch;
  for (const Sums& partial : rest) {
    if (!holds_sums(partial, batches, channels)) return GraphStatus::ShapeMismatch;
  }
  if (out.element_count() == 0) return GraphStatus::Ok;  // nowhere to put a sum
  for (size_t b = 0; b < batches; ++b) {
    for (size_t c = 0; c < channels; ++c) {
      float s = first.data()[b * per_batch(first) + c];
      for (const Sums& partial : rest) s += partial.data()[b * per_batch(partial) + c];
      out.data()[b * per_batch(out) + c] = s;
    }
  }
  return GraphStatus::Ok;
}

using op_flags::kVector;

constexpr OpVariant kVariants[] = {
    {op<partial_sum_blocked>,
     {"PartialSum_Tile@ff.ce", "PartialSum_Tile.tcm@Ff.Ce"},
     kVector,
     {"PartialSum_Tile{,.tcm}@{f,F}f.{c,C}e"}},
    {op<partial_sum_flat>,
     {"PartialSum_Tile@ff.fe", "PartialSum_Tile.tcm@Ff.Fe"},
     kVector,
     {"PartialSum_Tile{,.tcm}@{f,F}f.{f,F}e"}},
    {variadic_op<partial_sum_reduce>, {"PartialSum_TileReduce@ff*3"}, kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
