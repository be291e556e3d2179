// Scatters of slices by index tuples: a copy of the data in which each update row lands where its tuple points.
//
// The host's sixteen-word record fixes the geometry: the first indexed dimension f, the tuple length K, the slice
// bytes, the slice rank S, the row counts and, in 4-D, the window of index values that the output covers. A row whose
// tuple leaves the window is skipped without a word; of two rows with one tuple the later stays. Every typed path
// (row, block and vector scatter) gives the row path's result, so one body serves them all.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/row_mover.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "scatternd.cc";

struct ScatterRecord {
  int32_t first;  // f
  int32_t tuple;  // K
  int32_t slice_bytes;
  int32_t slice_rank;  // S
  int32_t rows[4];     // 5-D: all four row counts; 4-D: word 4 is a path flag and the counts are the last three
  int32_t unused[4];
  int32_t window[4];  // 4-D only
};

// The geometry of one execution, checked against the tensors in 64 bits.
struct Geometry {
  size_t rank = 0, first = 0, tuple = 0, slice_bytes = 0, rows = 0;
  std::array<size_t, 5> dims{};
  std::array<int64_t, 5> starts{};
};

std::optional<Geometry> geometry_of(const Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& updates,
                                    const Tensor& parameters, size_t element_bytes) {
  const std::optional<ScatterRecord> record = try_read_record<ScatterRecord>(parameters);
  const size_t rank = data.rank();
  if (!record || (rank != 4 && rank != 5) || out.rank() != rank || indices.type().is_shape()) return std::nullopt;
  for (size_t d = 0; d < rank; ++d) {
    if (out.dim(d) != data.dim(d)) return std::nullopt;
  }
  if (record->first < 0 || record->tuple < 0 || record->slice_rank < 0 || record->slice_bytes < 0) return std::nullopt;
  Geometry g;
  g.rank = rank;
  g.first = static_cast<size_t>(record->first);
  g.tuple = static_cast<size_t>(record->tuple);
  if (g.first + g.tuple + static_cast<size_t>(record->slice_rank) != rank) return std::nullopt;
  uint64_t trailing = element_bytes;
  for (size_t d = 0; d < rank; ++d) {
    g.dims[d] = data.dim(d);
    g.starts[d] = rank == 4 ? record->window[d] : 0;
    if (d >= g.first + g.tuple) trailing *= g.dims[d];
  }
  g.slice_bytes = static_cast<size_t>(record->slice_bytes);
  if (trailing != g.slice_bytes) return std::nullopt;
  unsigned __int128 rows = 1;
  for (size_t r = rank == 4 ? 1 : 0; r < 4; ++r) {
    if (record->rows[r] < 0) return std::nullopt;
    rows *= static_cast<uint32_t>(record->rows[r]);
  }
  if (rows * g.tuple > indices.element_count() ||
      rows * g.slice_bytes > static_cast<unsigned __int128>(updates.element_count()) * updates.element_bytes()) {
    return std::nullopt;
  }
  g.rows = static_cast<size_t>(rows);
  return g;
}

bool lies_in_one_buffer(const Tensor& tensor) { return tensor.layout().is_flat() && tensor.blocktab_len() == 1; }

// The typed forms: stored values move unchanged, whatever the encodings say.
GraphStatus scatter_nd(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& updates,
                       const Tensor& parameters) {
  if (out.dtype() != data.dtype() || updates.dtype() != data.dtype() || !lies_in_one_buffer(out) ||
      !lies_in_one_buffer(data) || !lies_in_one_buffer(updates)) {
    return GraphStatus::ShapeMismatch;
  }
  const std::optional<Geometry> g = geometry_of(out, data, indices, updates, parameters, data.element_bytes());
  if (!g) return GraphStatus::ShapeMismatch;
  const size_t bytes = data.element_count() * data.element_bytes();
  if (out.raw_data() != data.raw_data()) std::memmove(out.raw_data(), data.raw_data(), bytes);
  const bool quantized_indices = indices.dtype() != DType::Int32;
  if (quantized_indices) {
    KIVRA_WARNING(kSource, g->rank == 4 ? 535 : 1112,
                  "ScatterND using non-Int32 indices, check if this is deliberate\n");
  }
  if (g->rows == 0 || g->slice_bytes == 0) return GraphStatus::Ok;
  auto* to = static_cast<std::byte*>(out.raw_data());
  const auto* from = static_cast<const std::byte*>(updates.raw_data());
  if (g->tuple == 0) {  // every row lands on offset 0, so the last stays
    std::memcpy(to, from + (g->rows - 1) * g->slice_bytes, g->slice_bytes);
    return GraphStatus::Ok;
  }
  size_t tuple_rows = 1;
  for (size_t c = 0; c < g->tuple; ++c) tuple_rows *= g->dims[g->first + c];
  const std::span<const size_t> sizes(g->dims.data() + g->first, g->tuple);
  const std::span<const int64_t> starts(g->starts.data() + g->first, g->tuple);
  const auto target = RowTable::in({to, bytes}, 1, tuple_rows, g->slice_bytes, tuple_rows * g->slice_bytes);
  const auto rows = RowTable::in({from, g->rows * g->slice_bytes}, 1, g->rows, g->slice_bytes, 0);
  if (!target || !rows) return GraphStatus::ShapeMismatch;
  const IndexReader tuples = IndexReader(indices).first(g->rows * g->tuple);
  return scatter_rows(*target, *rows, tuples, {.on_bad = BadIndex::kSkip, .tuple = sizes, .firsts = starts}).status;
}

// The reference forms, in real values through the tensors' interfaces: out = data, then each valid row's slice
// element t becomes combine(out, update) at the tuple's slice, element t.
template <float (*kCombine)(float, float)>
GraphStatus scatter_nd_reference(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& updates,
                                 const Tensor& parameters) {
  if (out.rank() > 5 || data.rank() > 5 || indices.type().is_shape()) return GraphStatus::ShapeMismatch;
  const std::optional<Geometry> g = geometry_of(out, data, indices, updates, parameters, out.element_bytes());
  if (!g) return GraphStatus::ShapeMismatch;
  copy_values(out, data);
  if (g->rows == 0) return GraphStatus::Ok;
  const size_t slice = g->slice_bytes / out.element_bytes();
  std::array<size_t, 5> strides{};
  size_t stride = 1;
  for (size_t d = g->rank; d-- > 0;) {
    strides[d] = stride;
    stride *= g->dims[d];
  }
  const IndexReader tuples(indices);
  std::array<int64_t, 5> values{};
  for (size_t r = 0; r < g->rows; ++r) {
    tuples.read(r * g->tuple, {values.data(), g->tuple});
    size_t offset = 0;
    bool valid = true;
    for (size_t c = 0; c < g->tuple && valid; ++c) {
      const size_t d = g->first + c;
      const int64_t v = values[c] - g->starts[d];
      valid = v >= 0 && static_cast<uint64_t>(v) < g->dims[d];
      if (valid) offset += static_cast<size_t>(v) * strides[d];
    }
    if (!valid) continue;
    for (size_t t = 0; t < slice; ++t) {
      out.set_float(offset + t, kCombine(out.get_float(offset + t), updates.get_float(r * slice + t)));
    }
  }
  return GraphStatus::Ok;
}

float replace(float, float update) { return update; }
float add(float value, float update) { return value + update; }
float multiply(float value, float update) { return value * update; }

constexpr OpVariant kVariants[] = {
    {op<scatter_nd>,
     {// 8-bit indices, 4-D
      "ScatterNd@fB*4.fi", "ScatterNd.tcm@Fi*2.FB.Fi.fi", "ScatterNd.tcm@FB*4.fi", "ScatterNd.tcm@FH*2.FB.FH.fi",
      // Int32 indices in main memory, 4-D
      "ScatterNd.tcm@FB*2.fi.{F,f}B.fi", "ScatterNd@{f,F}B*2.fi.{f,F}B.fi", "ScatterNd@fi*5",
      "ScatterNd@f{H,e}*2.fi.f$1.fi", "ScatterNd.tcm@FH*2.fi.{f,F}H.fi", "ScatterNd@FH*2.fi.fH.fi",
      "ScatterNd@Fe*2.fi.fe.fi",
      // Int32 indices in VTCM, 4-D
      "ScatterNd{@,.tcm@}Fi*4.fi", "ScatterNd.tcm@FB*2.Fi.{F,f}B.fi", "ScatterNd@FB*2.Fi.FB.fi",
      "ScatterNd@fB*2.Fi.{f,F}B.fi", "ScatterNd@fH*2.Fi.fH.fi", "ScatterNd{@,.tcm@}FH*2.Fi.{F,f}H.fi",
      "ScatterNd.tcm@Fe*2.Fi.Fe.fi",
      // 5-D, Int32 indices
      "ScatterNd{@,.tcm@}F5B*2.F5i.F5B.fi", "ScatterNd@f5B*2.F5i.F5B.fi", "ScatterNd@f5B*2.f5i.{f,F}5B.fi",
      "ScatterNd{@,.tcm@}F5B*2.f5i.f5B.fi", "ScatterNd.tcm@F5B*2.F5i.f5B.fi", "ScatterNd.tcm@F5B*2.f5i.F5B.fi",
      "ScatterNd{@F,@f,.tcm@F}5H*2.f5i.f5H.fi", "ScatterNd.tcm@F5H*2.F5i.{f,F}5H.fi",
      "ScatterNd{@F,@f,.tcm@F}5e*2.f5i.f5e.fi", "ScatterNd.tcm@F5e*2.F5i.{F,f}5e.fi", "ScatterNd@f5i*4.fi",
      "ScatterNd.tcm@F5i*3.f5i.fi", "ScatterNd.tcm@F5i*4.fi", "ScatterNd.tcm@F5i*2.f5i.F5i.fi",
      // 5-D, 8-bit indices
      "ScatterNd{@f,.tcm@F}5B*4.fi", "ScatterNd.tcm@F5i*2.F5B.F5i.fi"},
     op_flags::kVector,
     // Rows whose placements the host may choose: every placement of each element and index kind.
     {"ScatterNd{@,.tcm@}[f,F]B.[f,F]B.[f,F]i.[f,F]B.fi", "ScatterNd{@,.tcm@}[f,F]H.[f,F]H.[f,F]i.[f,F]H.fi",
      "ScatterNd{@,.tcm@}[f,F]e.[f,F]e.[f,F]i.[f,F]e.fi", "ScatterNd{@,.tcm@}[f,F]i.[f,F]i.[f,F]i.[f,F]i.fi",
      "ScatterNd{@,.tcm@}[f,F]B.[f,F]B.[f,F]B.[f,F]B.fi", "ScatterNd{@,.tcm@}[f,F]H.[f,F]H.[f,F]B.[f,F]H.fi",
      "ScatterNd{@,.tcm@}[f,F]i.[f,F]i.[f,F]B.[f,F]i.fi"}},
    {op<scatter_nd_reference<replace>>, {"ScatterNd@t*4.fi"}},
    {op<scatter_nd_reference<add>>, {"ScatterNd_add@t*4.fi"}},
    {op<scatter_nd_reference<multiply>>, {"ScatterNd_mul@t*4.fi"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
