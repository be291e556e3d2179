// Scatters of slices by index tuples: a copy of the data in which each update row lands where its tuple points.
//
// The host's sixteen-word record fixes the geometry: the first indexed dimension f, the tuple length K, the slice
// bytes, the slice rank S, the row counts and, in 4-D, the window of index values that the output covers. A row whose
// tuple leaves the window is skipped without a word; of two rows with one tuple the later stays. Every typed path
// (row, block and vector scatter) gives the row path's result, so one body serves them all.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "kernels/fixed_point.h"
#include "kernels/q31_factor.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/row_mover.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "platform/unaligned.h"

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

bool same_dims_as(const Tensor& a, const Tensor& b) {
  if (a.rank() != b.rank()) return false;
  for (size_t d = 0; d < a.rank(); ++d) {
    if (a.dim(d) != b.dim(d)) return false;
  }
  return true;
}

// The geometry of a scatter into `out`, whose slices hold `element_bytes` an element.
std::optional<Geometry> geometry_of(const Tensor& out, const Tensor& indices, const Tensor& updates,
                                    const Tensor& parameters, size_t element_bytes) {
  const std::optional<ScatterRecord> record = try_read_record<ScatterRecord>(parameters);
  const size_t rank = out.rank();
  if (!record || (rank != 4 && rank != 5) || indices.type().is_shape()) return std::nullopt;
  const Tensor& data = out;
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
  // A slice larger than the whole output: a dimension before the slice is 0, and no row has a place.
  if (g.rows != 0 && g.slice_bytes > static_cast<unsigned __int128>(out.element_count()) * element_bytes) {
    return std::nullopt;
  }
  return g;
}

bool lies_in_one_buffer(const Tensor& tensor) { return tensor.layout().is_flat() && tensor.blocktab_len() == 1; }

template <float (*kCombine)(float, float)>
GraphStatus scatter_nd_reference(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& updates,
                                 const Tensor& parameters);
float replace(float, float update) { return update; }

// The typed forms: stored values move unchanged where data, updates and output share one encoding; otherwise the
// reference requantizes them.
GraphStatus scatter_nd(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& updates,
                       const Tensor& parameters) {
  if (out.dtype() != data.dtype() || updates.dtype() != data.dtype() || !lies_in_one_buffer(out) ||
      !lies_in_one_buffer(data) || !lies_in_one_buffer(updates)) {
    return GraphStatus::ShapeMismatch;
  }
  if (!same_encoding(out, data) || !same_encoding(out, updates)) {
    return scatter_nd_reference<replace>(out, data, indices, updates, parameters);
  }
  const std::optional<Geometry> g = geometry_of(out, indices, updates, parameters, data.element_bytes());
  if (!g || !same_dims_as(out, data)) return GraphStatus::ShapeMismatch;
  const size_t bytes = data.element_count() * data.element_bytes();
  const bool quantized_indices = indices.dtype() != DType::Int32;
  if (quantized_indices) {
    KIVRA_WARNING(kSource, g->rank == 4 ? 535 : 1112,
                  "ScatterND using non-Int32 indices, check if this is deliberate\n");
  }
  auto* to = static_cast<std::byte*>(out.raw_data());
  const auto* kept = static_cast<const std::byte*>(data.raw_data());
  const auto* from = static_cast<const std::byte*>(updates.raw_data());
  const auto copy_data = [&] {
    if (to != kept) std::memmove(to, kept, bytes);
  };
  if (g->rows == 0 || g->slice_bytes == 0) {
    copy_data();
    return GraphStatus::Ok;
  }
  if (g->tuple == 0) {  // every row lands on offset 0, so the last stays
    copy_data();
    std::memcpy(to, from + (g->rows - 1) * g->slice_bytes, g->slice_bytes);
    return GraphStatus::Ok;
  }
  size_t tuple_rows = 1;
  for (size_t c = 0; c < g->tuple; ++c) tuple_rows *= g->dims[g->first + c];
  const std::span<const size_t> sizes(g->dims.data() + g->first, g->tuple);
  const std::span<const int64_t> starts(g->starts.data() + g->first, g->tuple);
  const size_t indexed = tuple_rows * g->slice_bytes;
  const auto target = RowTable::in({to, bytes}, 1, tuple_rows, g->slice_bytes, indexed);
  const auto source = RowTable::in({kept, bytes}, 1, tuple_rows, g->slice_bytes, indexed);
  const auto rows = RowTable::in({from, g->rows * g->slice_bytes}, 1, g->rows, g->slice_bytes, 0);
  const IndexRule rule{.on_bad = BadIndex::kSkip, .tuple = sizes, .firsts = starts};
  // Where the tuples index the whole tensor, the data's rows that updates replace need not be copied.
  if (target && source && rows && indexed == bytes) {
    return scatter_rows_onto(*target, *source, *rows, IndexReader(indices).first(g->rows * g->tuple), rule).status;
  }
  copy_data();
  if (!target || !rows) return GraphStatus::ShapeMismatch;
  return scatter_rows(*target, *rows, IndexReader(indices).first(g->rows * g->tuple), rule).status;
}

float add(float value, float update) { return value + update; }
float multiply(float value, float update) { return value * update; }

// The reference forms, in real values through the tensors' interfaces: out = data, then each valid row's slice
// element t becomes combine(out, update) at the tuple's slice, element t. What is only copied (the data, and the
// updates that replace) keeps its bits where the encodings are the same.
template <float (*kCombine)(float, float)>
GraphStatus scatter_nd_reference(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& updates,
                                 const Tensor& parameters) {
  if (out.rank() > 5 || data.rank() > 5 || indices.type().is_shape()) return GraphStatus::ShapeMismatch;
  const std::optional<Geometry> g = geometry_of(out, indices, updates, parameters, out.element_bytes());
  if (!g || !same_dims_as(out, data)) return GraphStatus::ShapeMismatch;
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
  const ElementCopy take(out, updates);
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
      if constexpr (kCombine == &replace) {
        take(offset + t, r * slice + t);
      } else {
        out.set_float(offset + t, kCombine(out.get_float(offset + t), updates.get_float(r * slice + t)));
      }
    }
  }
  return GraphStatus::Ok;
}

// sums = 0, then each valid row adds its update slice, less the updates' zero offset, into the 32-bit sums at its
// tuple's slice (wrapping).
GraphStatus accumulate_in_32_bits(Tensor& sums, const Tensor& indices, const Tensor& updates,
                                  const Tensor& parameters) {
  if (!lies_in_one_buffer(sums) || !lies_in_one_buffer(updates) || sums.element_bytes() != 4) {
    return GraphStatus::ShapeMismatch;
  }
  const size_t element = updates.element_bytes();
  // The record's slice is the updates'; the sums' trailing dimensions hold as many elements.
  const std::optional<Geometry> g = geometry_of(sums, indices, updates, parameters, element);
  if (!g) return GraphStatus::ShapeMismatch;
  const auto words = writable_span<int32_t>(sums, sums.element_count());
  std::fill(words.begin(), words.end(), 0);
  const size_t slice = g->slice_bytes / element;
  if (g->rows == 0 || slice == 0) return GraphStatus::Ok;
  const std::span<const size_t> sizes(g->dims.data() + g->first, g->tuple);
  const std::span<const int64_t> starts(g->starts.data() + g->first, g->tuple);
  const IndexRule rule{.on_bad = BadIndex::kSkip, .tuple = sizes, .firsts = starts};
  size_t tuple_rows = 1;
  for (const size_t size : sizes) tuple_rows *= size;
  const IndexReader tuples = IndexReader(indices).first(g->rows * g->tuple);
  const auto* from = static_cast<const uint8_t*>(updates.raw_data());
  const auto zero = static_cast<uint32_t>(updates.interface_offset());
  std::array<int64_t, 5> values{};
  for (size_t r = 0; r < g->rows; ++r) {
    tuples.read(r * g->tuple, {values.data(), g->tuple});
    const ptrdiff_t row = g->tuple == 0 ? 0 : rule.row_of(values.data(), tuple_rows);
    if (row < 0) continue;
    int32_t* target = words.data() + static_cast<size_t>(row) * slice;
    const uint8_t* update = from + r * g->slice_bytes;
    for (size_t e = 0; e < slice; ++e) {
      uint32_t code = update[e * element];
      if (element == 2) code = load_unaligned<uint16_t>(update + 2 * e);
      target[e] = static_cast<int32_t>(static_cast<uint32_t>(target[e]) + (code - zero));
    }
  }
  return GraphStatus::Ok;
}

// out = data + sums, requantized from the data's step to the output's by a fixed-point ratio, rounded and saturated;
// the shift before the multiplier saturates too, so that a sum far from 0 lands at its own end.
GraphStatus reduce_from_32_bits(Tensor& out, const Tensor& data, const Tensor& sums) {
  if (!lies_in_one_buffer(out) || !lies_in_one_buffer(data) || !lies_in_one_buffer(sums) ||
      out.element_bytes() != data.element_bytes() || sums.element_bytes() != 4 || !same_dims_as(out, data) ||
      sums.element_count() != out.element_count()) {
    return GraphStatus::ShapeMismatch;
  }
  const Q31Factor factor = Q31Factor::of(data.interface_scale() * out.interface_scale_recip());
  const uint32_t data_zero = static_cast<uint32_t>(data.interface_offset());
  const int64_t out_zero = out.interface_offset();
  const int64_t highest = out.element_bytes() == 1 ? 255 : 65535;
  const auto* codes = static_cast<const uint8_t*>(data.raw_data());
  const auto* added = static_cast<const int32_t*>(sums.raw_data());
  auto* to = static_cast<uint8_t*>(out.raw_data());
  const bool wide = out.element_bytes() == 2;
  for (size_t i = 0; i < out.element_count(); ++i) {
    const uint32_t code = wide ? load_unaligned<uint16_t>(codes + 2 * i) : codes[i];
    const uint32_t x = code + static_cast<uint32_t>(load_unaligned<int32_t>(added + i)) - data_zero;
    const auto signed_x = static_cast<int32_t>(x);
    int64_t z;
    if (factor.shift < 32) {
      z = factor.apply(signed_x);
    } else {  // a ratio of 2^31 or more: any sum but 0 lies beyond the codes
      z = signed_x > 0 ? INT32_MAX : signed_x < 0 ? INT32_MIN : 0;
    }
    const int64_t w = std::clamp<int64_t>(z + out_zero, INT32_MIN, INT32_MAX);
    const auto result = static_cast<uint16_t>(std::clamp<int64_t>(w, 0, highest));
    if (wide) {
      std::memcpy(to + 2 * i, &result, 2);
    } else {
      to[i] = static_cast<uint8_t>(result);
    }
  }
  return GraphStatus::Ok;
}

// 8-bit codes widened to 16 bits, or 16-bit codes cut to their low byte. The codes are kept, so the output must be in
// the input's encoding.
GraphStatus change_width(Tensor& out, const Tensor& in) {
  if (!lies_in_one_buffer(out) || !lies_in_one_buffer(in) || out.element_count() != in.element_count()) {
    return GraphStatus::ShapeMismatch;
  }
  if (!out.interface().compare_eq(in.interface())) {
    return KIVRA_FAIL(GraphStatus::Unsupported, kSource, 0,
                      "a change of width keeps the codes, so the output's step %g and zero %d must be the input's, "
                      "%g and %d\n",
                      out.interface_scale(), out.interface_offset(), in.interface_scale(), in.interface_offset());
  }
  const auto* from = static_cast<const uint8_t*>(in.raw_data());
  auto* to = static_cast<uint8_t*>(out.raw_data());
  for (size_t i = 0; i < in.element_count(); ++i) {
    if (out.element_bytes() == 2) {
      const uint16_t code = from[i];
      std::memcpy(to + 2 * i, &code, 2);
    } else {
      to[i] = from[2 * i];  // the low byte comes first
    }
  }
  return GraphStatus::Ok;
}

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
    {op<accumulate_in_32_bits>,
     {"ScatterNd_add.u8_to_u32@{f,F}i*2.$1B.fi", "ScatterNd_add.u16_to_u32@{f,F}i*2.$1H.fi"},
     op_flags::kVector},
    {op<reduce_from_32_bits>,
     {"ScatterNd_add.u32_to_u8@{f,F}B*2.$1i", "ScatterNd_add.u32_to_u16@{f,F}H*2.$1i"},
     op_flags::kVector},
    {op<change_width>, {}, op_flags::kVector, {"ScatterNd.8to16@{f,F}H.{f,F}B", "ScatterNd.16to8@{f,F}B.{f,F}H"}},
    {op<scatter_nd_reference<add>>, {"ScatterNd_add@t*4.fi"}},
    {op<scatter_nd_reference<multiply>>, {"ScatterNd_mul@t*4.fi"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
