/*
 * Admits a flat tensor as a lookup table once its storage holds all its rows, and words the error
 * for lookups that are refused.
 */
#include "ops/io/embedding.h"

#include "ops/data_prep/constant_load.h"
#include "platform/log.h"

namespace kivra {

std::optional<EmbeddingTable> EmbeddingTable::of(const GraphHandle& graph, const Tensor& tensor, size_t row_bytes) {
  const uint32_t row_count = tensor.dim(kWidth);
  // The row size is the caller's, so it is measured against the storage.
  if (!tensor.is_flat() || row_count * row_bytes > tensor.total_storage_bytes()) return std::nullopt;
  const auto rows = plain_address(graph, tensor.raw_data());
  if (!rows) return std::nullopt;
  return EmbeddingTable(*rows, row_count, row_bytes);
}

GraphStatus refuse_lookup(const char* operand) {
  return KIVRA_FAIL(GraphStatus::BadInput, kGatherSource, 140, "lookup reaches outside its %s\n", operand);
}

}  // namespace kivra
