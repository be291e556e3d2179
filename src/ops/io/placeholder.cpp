// A placeholder is a tensor that no op computes: the load fills it, and it keeps what is written to it from one
// execution to the next. The host writes to one by placing the output of a write op on its storage.
#include "ops/data_prep/constant_load.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

void get_placeholder(Tensor&) {}

// The last operand is the placeholder itself, which only orders the ops.
GraphStatus write_placeholder(Tensor& out, const Tensor& value, const Tensor&, GraphHandle& graph) {
  const size_t bytes = out.total_storage_bytes();
  if (value.total_storage_bytes() < bytes) return GraphStatus::ShapeMismatch;
  const auto to = plain_address(graph, out.raw_data());
  if (!to) return GraphStatus::CompressionFailed;

  const GraphStatus status = queue_load(graph, *to, value.raw_data(), bytes, 0);
  runtime_graph2::dma_wait_for(graph, runtime_graph2::dma_last_operation_id(graph));
  return status;
}

constexpr OpVariant kVariants[] = {
    {op<get_placeholder>,
     {"modified_placeholder@f{i,f,e,g,B,H}", "modified_placeholder_sh@xsb", "modified_placeholder_dp@xdb"}},
    {op<write_placeholder>, {"write_placeholder.impl@f{i,f,e,g,B,H}.{f,F}$1.f$1"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
