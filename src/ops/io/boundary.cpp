/*
 * Resolves a selector to the tensor behind a graph's input or output and turns a box described by
 * shape operands into a start address and byte strides. Both factories go through one check of the
 * tensor, and a non-empty window is handed out only after its whole byte span has passed the
 * storage check.
 */
#include "ops/io/boundary.h"

#include <algorithm>

#include "platform/align.h"
#include "platform/dma.h"

namespace kivra {
namespace {

// Larger than any buffer, yet small enough that sums of a few cannot wrap around.
constexpr size_t kBeyondAnyBuffer = size_t{1} << 56;

// Saturates instead of wrapping, so an oversized shape fails the storage check rather than passing
// as a small number.
size_t capped_product(size_t a, size_t b) { return b != 0 && a > kBeyondAnyBuffer / b ? kBeyondAnyBuffer : a * b; }

}  // namespace

std::optional<BoundaryBuffer> BoundaryBuffer::source(const GraphHandle& graph, const Tensor& selector) {
  return of(runtime_graph2::input_select(graph, selector), selector,
            graph.input_dma_uses_bypass() ? kDmaSourceBypass : 0);
}

std::optional<BoundaryBuffer> BoundaryBuffer::destination(const GraphHandle& graph, const Tensor& selector) {
  return of(runtime_graph2::output_select(graph, selector), selector,
            graph.output_dma_uses_bypass() ? kDmaDestinationBypass : 0);
}

std::optional<BoundaryBuffer> BoundaryBuffer::of(const Tensor* tensor, const Tensor& selector, uint32_t bypass_flag) {
  // An empty tensor may lack memory, since nothing will be read or written there.
  if (tensor == nullptr || (!tensor->is_allocated() && tensor->element_count() != 0)) return std::nullopt;
  return BoundaryBuffer(*tensor, runtime_graph2::selects_persistent_state(selector) ? 0 : bypass_flag);
}

bool BoundaryBuffer::holds(size_t offset, size_t length) const {
  return range_fits(offset, length, tensor_->layout().is_contiguous() ? tensor_->total_storage_bytes() : 0);
}

std::optional<BoundaryWindow> BoundaryBuffer::window(std::span<const uint32_t> full, std::span<const uint32_t> corner,
                                                     std::span<const uint32_t> sizes, size_t element_bytes) const {
  BoundaryWindow window{data()};
  // Must come before the loop, where a size of 0 would wrap in sizes - 1.
  if (std::ranges::count(sizes, 0) != 0) return window;

  size_t offset = 0;
  size_t length = element_bytes;
  size_t stride = element_bytes;
  for (size_t axis = sizes.size(); axis-- > 0; stride = capped_product(stride, full[axis])) {
    window.strides[axis] = stride;
    offset += capped_product(stride, corner[axis]);
    // Length runs from the box's first byte to its last, gaps included: full {4, 5}, corner {1,
    // 2}, sizes {2, 3} and 4-byte elements give offset 28, length 32.
    length += capped_product(stride, sizes[axis] - 1);
  }
  if (!holds(offset, length)) return std::nullopt;
  window.start += offset;
  return window;
}

}  // namespace kivra
