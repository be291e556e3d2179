// The bytes that a tensor's storage takes, block by block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tensors/pool_table.h"
#include "tensors/tensor.h"

namespace kivra {

struct Extent {
  uintptr_t first;
  uintptr_t end;
  const Tensor* tensor;
};

// The bytes of each assigned block; none for a shape, a scalar or a stand-in without storage.
template <typename Visit>
void for_each_extent(const Tensor& tensor, Visit visit) {
  if (tensor.layout().is_fake()) return;
  const size_t total = tensor.total_storage_bytes();
  const size_t bytes = tensor.layout().is_contiguous() ? total : total == 0 ? 0 : tensor.blocktab_blocksize_bytes();
  if (bytes == 0) return;
  for (void* const block : tensor.blocks()) {
    if (!is_assigned(block)) continue;
    const auto first = reinterpret_cast<uintptr_t>(untag(block));
    visit(Extent{first, first + bytes, &tensor});
  }
}

inline std::span<const std::byte> as_bytes(Extent extent) {
  return {reinterpret_cast<const std::byte*>(extent.first), extent.end - extent.first};
}

}  // namespace kivra
