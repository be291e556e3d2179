#include "ops_framework/graph_handle.h"

#include "platform/dma.h"
#include "platform/log.h"
#include "tensors/tensor.h"

namespace runtime_graph2 {

using kivra::dma_id_t;
using kivra::GraphHandle;
using kivra::Tensor;

namespace {

Tensor* select(const GraphHandle& graph, const Tensor& selector, bool input) {
  const uint32_t number = selector.dim(3);
  if (selects_persistent_state(selector)) return graph.get_persistent_state_tensor(static_cast<int32_t>(number));

  Tensor* const tensor = graph.get_input_output_tensor(static_cast<int32_t>(number), input);
  if (!tensor) {
    KIVRA_ERROR("graph", input ? 1461 : 1477, "Graph does not have %u %s\n", number + 1, input ? "inputs" : "outputs");
  }
  return tensor;
}

}  // namespace

dma_id_t dma_memcpy(GraphHandle& graph, void* to, const void* from, size_t bytes, uint32_t flags) {
  return graph.dma().do_memcpy(to, from, bytes, flags);
}

dma_id_t dma_memcpy2d(GraphHandle& graph, void* to, const void* from, uint32_t width, uint32_t height,
                      uint32_t to_stride, uint32_t from_stride, uint32_t flags) {
  return graph.dma().do_memcpy2d(to, from, width, height, to_stride, from_stride, flags);
}

dma_id_t dma_last_operation_id(GraphHandle& graph) { return graph.dma().last_id(); }

void dma_wait_for(GraphHandle& graph, dma_id_t id) { graph.dma().wait_for(id); }

void dma_memcpy2d_overlapped(void* to, const void* from, uint32_t width, uint32_t height, uint32_t to_stride,
                             uint32_t from_stride, uint32_t flags) {
  kivra::OverlappedDMA(flags).issue_memcpy2d(to, from, width, height, to_stride, from_stride);
}

const void* decode_dynamic_addr(GraphHandle&, const void* /*encoded*/, int32_t /*base*/, int32_t /*offset*/) {
  return KIVRA_FAIL(nullptr, "graph", 4420,
                    "Oops! currently dynamic inputs switching is only supported for EXTENDED UDMA.\n");
}

bool selects_persistent_state(const Tensor& selector) { return selector.dim(2) == 1; }

const Tensor* input_select(const GraphHandle& graph, const Tensor& selector) { return select(graph, selector, true); }

Tensor* output_select(const GraphHandle& graph, const Tensor& selector) { return select(graph, selector, false); }

}  // namespace runtime_graph2
