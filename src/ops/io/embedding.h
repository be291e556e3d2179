// What the embedding lookups share: a table of rows, and the indices into it that arrive across the graph's boundary.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kernels/arithmetic.h"
#include "ops_framework/graph_handle.h"
#include "platform/unaligned.h"
#include "tensors/tensor.h"

namespace kivra {

inline constexpr char kGatherSource[] = "input_dma_gather";

// Indices are 32-bit integers, or floats that are cut to integers.
inline constexpr size_t kIndexBytes = 4;

template <typename Index>
int32_t read_index(const std::byte* indices, size_t position) {
  static_assert(sizeof(Index) == kIndexBytes);
  const auto index = load_unaligned<Index>(indices + position * kIndexBytes);
  if constexpr (std::floating_point<Index>) {
    return truncate_to<int32_t>(index);
  } else {
    return index;
  }
}

class EmbeddingTable {
 public:
  // The tensor's width is the number of rows. Nothing unless it stores that many of `row_bytes`, uncompressed.
  static std::optional<EmbeddingTable> of(const GraphHandle& graph, const Tensor& tensor, size_t row_bytes);

  bool has_row(int32_t index) const { return index >= 0 && static_cast<uint32_t>(index) < row_count_; }
  const std::byte* row(int32_t index) const { return rows_ + index * row_bytes_; }
  size_t row_bytes() const { return row_bytes_; }
  int32_t last_index() const { return static_cast<int32_t>(row_count_ - 1); }

 private:
  EmbeddingTable(const std::byte* rows, uint32_t row_count, size_t row_bytes)
      : rows_(rows), row_count_(row_count), row_bytes_(row_bytes) {}

  const std::byte* rows_;
  uint32_t row_count_;
  size_t row_bytes_;
};

// Logs that `operand` is smaller than the lookup needs, and answers the status for that.
GraphStatus refuse_lookup(const char* operand);

}  // namespace kivra
