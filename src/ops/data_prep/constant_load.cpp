#include "ops/data_prep/constant_load.h"

#include "platform/dma.h"
#include "platform/log.h"
#include "tensors/pool_table.h"

namespace kivra {
namespace {

constexpr uint16_t kShapeUsesBypass = 1;

// The address without its tag, or null for compressed data. A plain pointer rather than an optional, for the load's
// sake: the optional went through the stack in a way that stalled every load on reading it back.
std::byte* untagged(const GraphHandle& graph, const void* tagged) {
  const uint32_t tag = graph.pools().tag_of(tagged);
  if (tag & kCompressedTag) return KIVRA_FAIL(nullptr, "dataprepare", 190, "compressed data cannot be expanded\n");
  auto* const address = static_cast<std::byte*>(const_cast<void*>(tagged));
  return tag != 0 ? untag(address) : address;
}

// Where `may_skip`, leaves out a load whose bytes the graph's last execution left in VTCM.
GraphStatus load(GraphHandle& graph, void* to, const void* tagged_from, size_t bytes, uint32_t flags, bool may_skip) {
  if (bytes == 0) return GraphStatus::Ok;
  std::byte* const from = untagged(graph, tagged_from);
  if (from == nullptr) return GraphStatus::CompressionFailed;
  if (may_skip) {
    switch (graph.kept_in_vtcm(to, from, bytes)) {
      case KeptCopy::kKept:
        return GraphStatus::Ok;
      case KeptCopy::kStale:
        return GraphStatus::Failed;
      case KeptCopy::kNeeded:
        break;
    }
  }
  runtime_graph2::dma_memcpy(graph, to, from, bytes, flags);
  graph.loaded_into_vtcm(to, from, bytes);
  return GraphStatus::Ok;
}

}  // namespace

uint32_t load_flags(const Tensor& source) { return source.shape().flags & kShapeUsesBypass ? kDmaSourceBypass : 0; }

std::optional<std::byte*> plain_address(const GraphHandle& graph, const void* tagged) {
  if (tagged == nullptr) return nullptr;
  std::byte* const address = untagged(graph, tagged);
  return address != nullptr ? std::optional(address) : std::nullopt;
}

GraphStatus queue_load(GraphHandle& graph, void* to, const void* tagged_from, size_t bytes, uint32_t flags) {
  return load(graph, to, tagged_from, bytes, flags, false);
}

GraphStatus load_unless_kept(GraphHandle& graph, void* to, const void* tagged_from, size_t bytes, uint32_t flags) {
  return load(graph, to, tagged_from, bytes, flags, true);
}

}  // namespace kivra
