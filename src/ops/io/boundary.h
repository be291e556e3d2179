// The memory on the far side of a graph's boundary: a buffer of the caller's, or persistent state.
//
// Boundary ops describe it by shape operands of their own, which need not agree with the tensor that the selector
// names. What keeps them safe is therefore a check of bytes: all that an op touches must lie in the tensor's storage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ops_framework/graph_handle.h"
#include "tensors/tensor.h"

namespace kivra {

// A box in a dense array of any rank.
struct BoundaryWindow {
  std::byte* start = nullptr;
  std::array<size_t, kMaxRank> strides = {};  // in bytes
};

class BoundaryBuffer {
 public:
  // Nothing if the selector names no tensor, or one without memory.
  static std::optional<BoundaryBuffer> source(const GraphHandle& graph, const Tensor& selector);
  static std::optional<BoundaryBuffer> destination(const GraphHandle& graph, const Tensor& selector);

  const Tensor& tensor() const { return *tensor_; }
  std::byte* data() const { return static_cast<std::byte*>(const_cast<void*>(tensor_->raw_data())); }

  // The cache hint for transfers from or to this buffer.
  uint32_t dma_flags() const { return dma_flags_; }

  // Whether the buffer has `length` bytes at `offset`.
  bool holds(size_t offset, size_t length) const;

  // Takes the buffer as an array of the sizes `full`, and finds the box of `sizes` at `corner`. Nothing if that reaches
  // beyond the buffer.
  std::optional<BoundaryWindow> window(std::span<const uint32_t> full, std::span<const uint32_t> corner,
                                       std::span<const uint32_t> sizes, size_t element_bytes) const;

 private:
  BoundaryBuffer(const Tensor& tensor, uint32_t dma_flags) : tensor_(&tensor), dma_flags_(dma_flags) {}

  static std::optional<BoundaryBuffer> of(const Tensor* tensor, const Tensor& selector, uint32_t bypass_flag);

  const Tensor* tensor_;
  uint32_t dma_flags_;
};

}  // namespace kivra
