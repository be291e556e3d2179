// Gathers of chunks along one axis, as the host describes them in a seven-word record, and two special gathers of
// 8-bit tensors: whole rows of the outermost axis of a 5-D tensor, and bytes of the depth by table lookup.
//
// Every path of the record's gather gives the plain result, so main-memory and VTCM signatures share one body: the
// row mover copies each chunk that an index names and zeros the others. The path flags of the record only chose
// between copy kernels that gave that same result; they are read for nothing here.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/row_mover.h"
#include "ops_framework/op_variants.h"
#include "ops_framework/work_area.h"
#include "platform/log.h"
#include "tensors/tensor_map.h"

namespace kivra {
namespace {

constexpr const char* kSource = "gather.cc";

// The host's record: index count, chunk bytes, outer slices, slice stride, an unused word and two path flags.
struct GatherRecord {
  uint32_t count;
  uint32_t chunk;
  uint32_t outer;
  uint32_t stride;
  uint32_t unused;
  uint32_t vector_copy;
  uint32_t single_element;
};

std::span<const std::byte> storage_of(const Tensor& tensor) {
  return {static_cast<const std::byte*>(tensor.raw_data()), tensor.total_storage_bytes()};
}

// Flat tensors in one buffer, which the record's byte offsets can address.
bool lies_in_one_buffer(const Tensor& tensor) { return tensor.layout().is_flat() && tensor.blocktab_len() == 1; }

// The check that the gather's log reports: the first bad index, in groups of 64 and then one by one.
void warn_of_bad_index(const IndexReader& indices, size_t first_bad, uint64_t limit) {
  const size_t grouped = indices.size() / 64 * 64;
  const int last = static_cast<int>(limit) - 1;
  if (first_bad < grouped) {
    KIVRA_WARNING(kSource, 538,
                  "Indice in iter %d is out of range (0, %d). Saving this index to overwrite with 0 later\n",
                  static_cast<int>(first_bad / 64), last);
  } else {
    KIVRA_WARNING(kSource, 548, "Index %d is out of range (0, %d). Saving this index to overwrite with 0 later\n",
                  static_cast<int>(indices[first_bad]), last);
  }
  KIVRA_WARNING(kSource, 340,
                "\n\n\nWARNING!!! In gather_out_of_bounds - model has index values out of bounds - gathering 0's for "
                "all bad indices!!!\n\n\n\n");
}

// out = for each outer slice o and each index j, the chunk at data + o * stride + indices[j] * chunk. An index outside
// 0 .. stride / chunk - 1 gives a chunk of zeros and a warning, and the op still succeeds. The record must fit the
// tensors (checked in 64 bits, before anything is written), else ShapeMismatch.
GraphStatus gather_by_record(Tensor& out, const Tensor& data, const Tensor& /*axis*/, const Tensor& indices,
                             const Tensor& parameters) {
  const std::optional<GatherRecord> record = try_read_record<GatherRecord>(parameters);
  if (!record || record->chunk == 0 || record->stride % record->chunk != 0) return GraphStatus::ShapeMismatch;
  if (!lies_in_one_buffer(out) || !lies_in_one_buffer(data)) return GraphStatus::ShapeMismatch;
  if (indices.type().is_shape() || record->count > indices.element_count()) return GraphStatus::ShapeMismatch;
  const uint64_t limit = record->stride / record->chunk;
  const uint64_t out_slab = uint64_t{record->count} * record->chunk;
  // RowTable::in checks that the slices lie within each tensor.
  const std::optional<RowTable> table =
      RowTable::in(storage_of(data), record->outer, limit, record->chunk, record->stride);
  const std::optional<RowTable> rows =
      RowTable::in(storage_of(out), record->outer, record->count, record->chunk, out_slab);
  if (!table || !rows) return GraphStatus::ShapeMismatch;
  const IndexReader listed = IndexReader(indices).first(record->count);
  const RowMove moved = gather_rows(*rows, *table, listed, {.on_bad = BadIndex::kFill});
  if (moved.status != GraphStatus::Ok) return moved.status;
  if (moved.bad != 0) warn_of_bad_index(listed, moved.first_bad, limit);
  return GraphStatus::Ok;
}

// Rows of a 5-D 8-bit tensor along axis 0 to 3, one for each index of the innermost dimension of the index tensor. A
// bad index gives a row of zeros and a warning; an axis outside 0 to 3 answers Failed before anything is written.
GraphStatus gather_5d(Tensor& out, const Tensor& data, const Tensor& axis_tensor, const Tensor& indices) {
  const std::optional<int32_t> axis = try_scalar<int32_t>(axis_tensor);
  if (!axis || *axis < 0 || *axis > 3) {
    KIVRA_ERROR(kSource, 730, "Axis is %d, should be 0\n", axis.value_or(-1));
    return GraphStatus::Failed;
  }
  if (out.rank() != 5 || data.rank() != 5 || indices.rank() < 4 || indices.type().is_shape()) {
    return GraphStatus::ShapeMismatch;
  }
  const size_t along = static_cast<size_t>(*axis);
  const size_t count = indices.dim(3);
  for (size_t d = 0; d < 5; ++d) {
    if (out.dim(d) != (d == along ? count : data.dim(d))) return GraphStatus::ShapeMismatch;
  }
  const std::optional<RowTable> table = RowTable::of(data, along), rows = RowTable::of(out, along);
  if (!table || !rows) return GraphStatus::ShapeMismatch;
  const IndexReader listed = IndexReader(indices).first(count);
  const RowMove moved = gather_rows(*rows, *table, listed, {.on_bad = BadIndex::kFill});
  if (moved.status != GraphStatus::Ok) return moved.status;
  if (moved.bad != 0) {
    KIVRA_WARNING(kSource, 736, "Index %d is out of range (0, %d); its rows are zeros\n",
                  static_cast<int>(listed[moved.first_bad]), static_cast<int>(data.dim(along)) - 1);
  }
  return GraphStatus::Ok;
}

// Room for the indices of a depth gather, which become the row positions that they read.
struct DepthIndices {
  WorkArea<int64_t> positions;
};

DepthIndices plan_depth_indices(Tensor&, const Tensor&, const Tensor&, const Tensor& indices) {
  return {WorkArea<int64_t>(indices.rank() == 4 ? indices.dim(3) : 0)};
}

// out[b, h, w, k] = data[b, h, w, index k], each index first narrowed to a byte with saturation (so that -5 reads
// entry 0 and 300 entry 255). A byte at or beyond the depth gives 0. The output's depth is the index count.
GraphStatus gather_flat_depth(const DepthIndices& plan, Tensor& out, const Tensor& data, const Tensor& /*axis*/,
                              const Tensor& indices) {
  if (out.rank() != 4 || data.rank() != 4 || indices.rank() != 4 || indices.type().is_shape()) {
    return GraphStatus::ShapeMismatch;
  }
  if (!lies_in_one_buffer(out) || !lies_in_one_buffer(data)) return GraphStatus::ShapeMismatch;
  const size_t count = indices.dim(3), depth = data.dim(3);
  for (size_t d = 0; d < 3; ++d) {
    if (out.dim(d) != data.dim(d)) return GraphStatus::ShapeMismatch;
  }
  if (out.dim(3) != count) return GraphStatus::ShapeMismatch;
  const size_t pixels = size_of_axes(data, 0, 3);
  if (pixels * depth > data.total_storage_bytes() || pixels * count > out.total_storage_bytes()) {
    return GraphStatus::ShapeMismatch;
  }
  // Each index as the row position it reads, or -1 for a 0.
  const std::span<int64_t> positions = plan.positions.part(OsS{});
  if (positions.size() != count) return GraphStatus::ShapeMismatch;
  IndexReader(indices).first(count).read(0, positions);
  for (int64_t& position : positions) {
    const auto narrowed = static_cast<size_t>(std::clamp<int64_t>(position, 0, 255));
    position = narrowed < depth ? static_cast<int64_t>(narrowed) : -1;
  }
  const auto* from = static_cast<const uint8_t*>(data.raw_data());
  auto* to = static_cast<uint8_t*>(out.raw_data());
  for (size_t pixel = 0; pixel < pixels; ++pixel) {
    const uint8_t* row = from + pixel * depth;
    uint8_t* result = to + pixel * count;
    for (size_t k = 0; k < count; ++k) result[k] = positions[k] < 0 ? 0 : row[positions[k]];
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<gather_by_record>,
     {"Gather{@,.non.tcm@}{fB*2.fi*3,FB*2.fi*3,FB.fB.fi.Fi.fi,FB*2.fi.Fi.fi}",
      "Gather{@,.non.tcm@}{fH*2.fi*3,FH*2.fi*3,FH.fH.fi.Fi.fi,FH*2.fi.Fi.fi}",
      "Gather{@,.non.tcm@}{fi*5,fi*3.Fi.fi,Fi*2.fi*3,Fi*2.fi.Fi.fi,Fi.fi*2.Fi.fi}", "Gather.no_tcmIn@FB.fB.fi*3"},
     op_flags::kVector},
    {op<gather_5d>, {"Gather_5D_ref@f5B*2.fi*2"}},
    {compiled_op<gather_flat_depth, plan_depth_indices>, {"Gather_FlatDepth@{f,F}B*2.fi*2"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
