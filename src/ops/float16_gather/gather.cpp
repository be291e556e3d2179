// Float16 gathers along one axis by a copy plan that the host prepares: per outer step, one slice for each index, the
// slices written one after the other. Indices count from the end when negative; the first that is still outside the
// axis ends the op, the slices before it staying written.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/row_mover.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "fp16_gather";

// Indices are read this many at a time, rather than each through the reader.
constexpr size_t kIndexBatch = 64;

// The host's plan: index count, slice bytes, outer steps, outer stride in bytes of the data, an unused word, and 0 when
// the host found the gather valid.
struct GatherPlan {
  uint32_t count;
  uint32_t slice;
  uint32_t outer;
  uint32_t stride;
  uint32_t unused;
  uint32_t invalid;
};

std::span<const std::byte> storage_of(const Tensor& tensor) {
  return {static_cast<const std::byte*>(tensor.raw_data()), tensor.total_storage_bytes()};
}

bool lies_in_one_buffer(const Tensor& tensor) { return tensor.layout().is_flat() && tensor.blocktab_len() == 1; }

GraphStatus gather_fp16(Tensor& out, const Tensor& data, const Tensor& axis_operand, const Tensor& indices,
                        const Tensor& plan_operand) {
  const std::optional<GatherPlan> plan = try_read_record<GatherPlan>(plan_operand);
  if (!plan) return GraphStatus::ShapeMismatch;
  if (plan->invalid != 0) {
    return KIVRA_FAIL(GraphStatus::BadInput, kSource, 58, "Gather could not generate valid parameters!\n");
  }
  const std::optional<int32_t> axis = try_scalar<int32_t>(axis_operand);
  if (!axis || *axis < 0 || size_t(*axis) >= data.rank()) return GraphStatus::ShapeMismatch;
  const uint32_t extent = data.dim(size_t(*axis));
  if (plan->outer == 0) return GraphStatus::Ok;
  // The plan must stay inside both tensors and the index list; a plan of other sizes would read or write elsewhere.
  if (!lies_in_one_buffer(out) || !lies_in_one_buffer(data) || plan->slice == 0) return GraphStatus::ShapeMismatch;
  if (indices.type().is_shape() || plan->count > indices.element_count()) return GraphStatus::ShapeMismatch;
  const std::optional<RowTable> table = RowTable::in(storage_of(data), plan->outer, extent, plan->slice, plan->stride);
  const std::optional<RowTable> rows =
      RowTable::in(storage_of(out), plan->outer, plan->count, plan->slice, size_t{plan->count} * plan->slice);
  if (!table || !rows) return GraphStatus::ShapeMismatch;
  const IndexReader listed = IndexReader(indices).first(plan->count);
  std::array<int64_t, kIndexBatch> batch;
  for (size_t o = 0; o < plan->outer; ++o) {
    for (size_t first = 0; first < plan->count; first += kIndexBatch) {
      const size_t count = std::min<size_t>(kIndexBatch, plan->count - first);
      listed.read(first, {batch.data(), count});
      for (size_t j = 0; j < count; ++j) {
        int64_t k = batch[j];
        if (k < 0) k += extent;
        if (k < 0 || k >= int64_t{extent}) {
          return KIVRA_FAIL(GraphStatus::BadInput, kSource, 77,
                            "Gather index: %u is larger than input dim: %u size: %zu\n", uint32_t(k), uint32_t(*axis),
                            size_t{extent});
        }
        std::memcpy(rows->row(o, first + j), table->row(o, size_t(k)), plan->slice);
      }
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<gather_fp16>,
     {"Gather.fp16@fe*2.fi*3", "Gather.fp16.tcm.io@Fe*2.fi*3", "Gather.fp16.tcm.i@fe.Fe.fi*3",
      "Gather.fp16.tcm.o@Fe.fe.fi*3", "Gather.fp16.tcm.i@Fe*2.fi*3"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
