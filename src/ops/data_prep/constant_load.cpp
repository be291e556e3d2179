#include "ops/data_prep/constant_load.h"

#include "platform/dma.h"
#include "platform/log.h"
#include "tensors/pool_table.h"

namespace kivra {
namespace {

constexpr uint16_t kShapeUsesBypass = 1;

}  // namespace

uint32_t load_flags(const Tensor& source) { return source.shape().flags & kShapeUsesBypass ? kDmaSourceBypass : 0; }

GraphStatus queue_load(GraphHandle& graph, void* to, const void* tagged_from, size_t bytes, uint32_t flags) {
  if (bytes == 0) return GraphStatus::Ok;
  if (address_tag(tagged_from) & kCompressedTag) {
    return KIVRA_FAIL(GraphStatus::CompressionFailed, "dataprepare", 190, "compressed data cannot be expanded\n");
  }
  runtime_graph2::dma_memcpy(graph, to, untag(tagged_from), bytes, flags);
  return GraphStatus::Ok;
}

}  // namespace kivra
