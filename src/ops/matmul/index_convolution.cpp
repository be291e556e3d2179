// Convolution over index pairs, by plain loops. For every kernel offset, each pair names an input row and an output
// row; the input row times the offset's weight matrix is added into the output row. In submanifold mode the centre
// offset first maps every input row onto itself, and the offsets past the centre take the pair counts of their
// mirrors.

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "tensors/typed_tensor.h"

namespace kivra {
namespace {

// Values of the index tensors, as the single-precision numbers that they pass through.
int64_t index_value(int32_t word) { return static_cast<int64_t>(static_cast<float>(word)); }

struct Pass {
  int64_t offset;  // the kernel offset, whose pairs and weights are used
  int64_t pairs;
};

// Room for the passes: one for each kernel offset that the counts hold, and the centre's. Counts without elements hold
// none, whatever their width claims.
struct PassRoom {
  WorkArea<Pass> passes;
};

PassRoom plan_passes(Tensor&, const Tensor&, const Tensor&, const Tensor&, const Tensor& counts) {
  return {WorkArea<Pass>(std::min<size_t>(counts.rank() == 4 ? counts.dim(3) : 0, stored_values(counts)) + 1)};
}

GraphStatus indice_conv_ref(const PassRoom& room, Tensor& out, const Tensor& features, const Tensor& weights,
                            const FlatTensor<int32_t>& pairs, const FlatTensor<int32_t>& counts,
                            const FlatTensor<int32_t>& out_rows, const FlatTensor<int32_t>& submanifold_flag) {
  if (out_rows.element_count() == 0 || submanifold_flag.element_count() == 0) return GraphStatus::ShapeMismatch;
  const int64_t rows_out = index_value(out_rows.data()[0]);
  const bool submanifold = submanifold_flag.data()[0] != 0;
  const int64_t volume = weights.dim(1), depth_in = weights.dim(2), depth_out = weights.dim(3);
  const int64_t rows_in = features.dim(2), offsets = counts.dim(3), width = pairs.dim(3);
  const int64_t centre = volume / 2;
  // The output keeps the sizes of the load: one row for each output row at least.
  if (rows_out < 0 || out.dim(0) != 1 || out.dim(1) != 1 || out.dim(2) < rows_out || out.dim(3) != depth_out ||
      features.dim(3) < depth_in || weights.dim(0) < 1 || stored_values(counts) < size_t(offsets) ||
      stored_values(pairs) < size_t(2 * offsets * width)) {
    return GraphStatus::ShapeMismatch;
  }
  const auto count = [&](int64_t i) { return index_value(counts.data()[i]); };

  const std::span<Pass> planned = room.passes.part(OsS{});
  size_t planned_count = 0;
  bool more = true;
  if (submanifold) {
    planned[planned_count++] = {centre, rows_in};
    int64_t largest = 0;
    for (int64_t i = 0; i < offsets; ++i) largest = std::max(largest, count(i));
    more = largest > 0 && volume != 1;
  }
  for (int64_t i = 0; more && i < offsets; ++i) {
    if (submanifold && i == centre) continue;
    const int64_t mirror = volume - 1 - i;
    if (submanifold && i > centre && (mirror < 0 || mirror >= offsets)) return GraphStatus::ShapeMismatch;
    const int64_t n = submanifold && i > centre ? count(mirror) : count(i);
    if (n > 0) planned[planned_count++] = {i, n};
  }
  const std::span<const Pass> passes = planned.first(planned_count);

  // Every pair is checked before anything is written.
  const auto in_row = [&](const Pass& pass, int64_t p) { return index_value(pairs.data()[pass.offset * width + p]); };
  const auto out_row = [&](const Pass& pass, int64_t p) {
    return index_value(pairs.data()[(offsets + pass.offset) * width + p]);
  };
  for (const Pass& pass : passes) {
    if (pass.offset >= volume || pass.offset >= offsets || pass.pairs > width) return GraphStatus::ShapeMismatch;
    for (int64_t p = 0; p < pass.pairs; ++p) {
      const int64_t from = in_row(pass, p), to = out_row(pass, p);
      if (from < 0 || from >= rows_in || to < 0 || to >= rows_out) return GraphStatus::ShapeMismatch;
    }
  }

  for (Coord row = 0; row < out.dim(2); ++row) {
    for (Coord c = 0; c < depth_out; ++c) out.set_float(0, 0, row, c, 0.0f);
  }
  for (const Pass& pass : passes) {
    for (int64_t p = 0; p < pass.pairs; ++p) {
      const Coord from = in_row(pass, p), to = out_row(pass, p);
      for (Coord c = 0; c < depth_out; ++c) {
        float sum = 0.0f;
        for (Coord i = 0; i < depth_in; ++i) {
          sum = std::fma(features.get_float(0, 0, from, i), weights.get_float(0, pass.offset, i, c), sum);
        }
        out.set_float(0, 0, to, c, out.get_float(0, 0, to, c) + sum);
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {compiled_op<indice_conv_ref, plan_passes>, {"IndiceConv@t*3.fi*4"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
