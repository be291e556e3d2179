// Key and value caches of attention layers, kept in VTCM as 8-bit weights that the matrix unit multiplies with.
//
// A weight tensor holds the window [A, B) of cache positions. In the key form positions run along dimension 3: the
// tensor is a block for each 32 entries of dimension 2, D3 x 32 bytes, and position p is the 32 bytes at p x 32 of
// every block. In the value form positions run along dimension 2: position p is the row of D3 bytes at p x D3. The
// cache holds c positions, and new ones start at L, c rounded up to a multiple of 32.
//
// InputSliceForKVcache fills the window from a cache outside the graph's tensors (a graph input or persistent state)
// by DMA that later ops wait for; ScatterConvWeight writes new entries at L and clears the positions after them. Every
// copy and clear is checked against the tensors it touches first: a window beyond them answers Failed.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "kernels/arithmetic.h"
#include "ops/io/boundary.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/graph_handle.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "kv_cache.cc";

enum class Positions { kAlongDepth, kAlongWidth };  // the key and the value forms

// The bytes of a weight tensor, which lie in one buffer.
std::optional<std::span<std::byte>> storage_of(const Tensor& tensor) {
  if (tensor.rank() != 4 || tensor.blocktab_len() != 1 || tensor.type().is_shape()) return std::nullopt;
  return std::span<std::byte>(static_cast<std::byte*>(const_cast<void*>(tensor.raw_data())),
                              tensor.total_storage_bytes());
}

// Lengths and positions as whole numbers, held within 2^53 either way: no tensor has that many positions, and the
// sums and differences of such numbers stay exact.
constexpr int64_t kFarthestPosition = int64_t{1} << 53;

int64_t real_at(const Tensor& tensor, size_t index) {
  const std::optional<float> value = try_scalar<float>(tensor, index);
  return value ? std::clamp(truncate_to<int64_t>(*value), -kFarthestPosition, kFarthestPosition) : 0;
}

// The cache length, the first new position and the window.
struct CacheWindow {
  int64_t filled;       // L
  int64_t first, last;  // A and B

  static std::optional<CacheWindow> of(const Tensor& length, const Tensor& window) {
    if (length.element_count() < 1 || window.element_count() < 2) return std::nullopt;
    const int64_t c = real_at(length, 0);
    const int64_t rounded = c > 0 ? (c + 31) / 32 * 32 : c / 32 * 32;
    return CacheWindow{rounded, real_at(window, 0), real_at(window, 1)};
  }
};

// A box of `rows` rows of `width` bytes, `pitch` apart from `offset` on: whether it lies in `bytes`.
bool box_fits(int64_t offset, int64_t width, int64_t rows, int64_t pitch, size_t bytes) {
  if (rows <= 0 || width <= 0) return true;
  if (offset < 0 || pitch < 0) return false;
  const auto end = static_cast<__int128>(rows - 1) * pitch + offset + width;
  return end <= static_cast<__int128>(bytes);
}

GraphStatus window_outside(int line) {
  KIVRA_ERROR(kSource, line, "Cache window reaches outside its tensors\n");
  return GraphStatus::Failed;
}

// Copies or clears `rows` rows of `width` bytes.
void move_rows(std::byte* to, int64_t to_pitch, const std::byte* from, int64_t from_pitch, int64_t width,
               int64_t rows) {
  for (int64_t r = 0; r < rows && width > 0; ++r) {
    if (from == nullptr) {
      std::memset(to + r * to_pitch, 0, static_cast<size_t>(width));
    } else {
      std::memmove(to + r * to_pitch, from + r * from_pitch, static_cast<size_t>(width));
    }
  }
}

template <Positions kForm>
GraphStatus scatter_conv_weight(Tensor& out, const Tensor& cache, const Tensor& length, const Tensor& entries,
                                const Tensor& window_tensor) {
  const auto to = storage_of(out), before = storage_of(cache), added = storage_of(entries);
  const std::optional<CacheWindow> window = CacheWindow::of(length, window_tensor);
  if (!to || !before || !added || !window) return GraphStatus::ShapeMismatch;
  const auto [filled, first, last] = *window;
  const bool keys = kForm == Positions::kAlongDepth;
  const int64_t count = keys ? entries.dim(3) : entries.dim(2);
  const int64_t end = filled + count;
  if (end <= first) {
    std::memset(to->data(), 0, to->size());
    return GraphStatus::Ok;
  }
  // A separate output starts as the cache, whatever part of it the new entries reach.
  if (to->data() != before->data()) {
    if (before->size() != to->size()) return GraphStatus::ShapeMismatch;
    std::memcpy(to->data(), before->data(), to->size());
  }
  const int64_t lo = std::max(filled, first), hi = std::min(last, end);
  if (hi <= lo) return GraphStatus::Ok;
  // Rows of the copy: the blocks of the key form, one stretch of the value form.
  const int64_t unit = keys ? 32 : out.dim(3);  // bytes of a position
  const int64_t rows = keys ? out.dim(2) / 32 : 1;
  const int64_t out_pitch = keys ? out.dim(3) * 32 : 0, in_pitch = keys ? entries.dim(3) * 32 : 0;
  const int64_t capacity = keys ? out.dim(3) : out.dim(2);  // positions the output holds
  if (hi - first > capacity) return window_outside(118);
  const int64_t to_offset = (lo - first) * unit, from_offset = (lo - filled) * unit, width = (hi - lo) * unit;
  if (!box_fits(to_offset, width, rows, out_pitch, to->size()) ||
      !box_fits(from_offset, width, rows, in_pitch, added->size()) || hi - first > capacity) {
    return window_outside(118);
  }
  move_rows(to->data() + to_offset, out_pitch, added->data() + from_offset, in_pitch, width, rows);
  // The positions after the new ones are cleared, up to the end of the window and of the output.
  const int64_t clear_end = keys ? std::min(last - first, capacity) : capacity;
  const int64_t cleared = (clear_end - (hi - first)) * unit;
  if (cleared > 0) {
    if (!box_fits((hi - first) * unit, cleared, rows, out_pitch, to->size())) return window_outside(130);
    move_rows(to->data() + (hi - first) * unit, out_pitch, nullptr, 0, cleared, rows);
  }
  return GraphStatus::Ok;
}

// The window filled from a cache outside the graph's tensors, queued on the graph's DMA.
template <Positions kForm>
GraphStatus input_slice_for_cache(Tensor& out, const Tensor& start, const Tensor& /*unused*/, const Tensor& selector,
                                  const Tensor& /*unused*/, const Tensor& shape, const Tensor& length,
                                  const Tensor& window_tensor, GraphHandle& graph) {
  const std::optional<BoundaryBuffer> source = BoundaryBuffer::source(graph, selector);
  if (!source) return GraphStatus::Failed;  // the selector's own line says which
  const auto to = storage_of(out);
  const std::optional<CacheWindow> window = CacheWindow::of(length, window_tensor);
  if (!to || !window || start.rank() != 4 || shape.rank() != 4) return GraphStatus::ShapeMismatch;
  const auto [filled, first, last] = *window;
  if (filled <= first) return GraphStatus::Ok;
  const auto offset = static_cast<int64_t>(
      ((uint64_t{start.dim(0)} * shape.dim(1) + start.dim(1)) * shape.dim(2) + start.dim(2)) * shape.dim(3));
  const uint32_t flags = source->dma_flags();
  const auto source_bytes = [&](int64_t width, int64_t rows, int64_t pitch) {
    if (rows <= 0 || width <= 0) return true;
    return offset >= 0 && source->holds(static_cast<size_t>(offset), static_cast<size_t>((rows - 1) * pitch + width));
  };
  // Only a copy that the source holds reaches into it.
  const auto from = [&] { return source->data() + offset; };
  if (last > filled && kForm == Positions::kAlongDepth) {
    const int64_t rows = out.dim(2) / 32, width = (filled - first) * 32, pitch = out.dim(3) * 32 / 1024 * 1024;
    if (!box_fits(0, width, rows, pitch, to->size()) || !source_bytes(width, rows, pitch)) return window_outside(171);
    if (rows > 0 && width > 0) {
      runtime_graph2::dma_memcpy2d(graph, to->data(), from(), static_cast<uint32_t>(width), static_cast<uint32_t>(rows),
                                   static_cast<uint32_t>(pitch), static_cast<uint32_t>(pitch), flags);
    }
    return GraphStatus::Ok;
  }
  // The value form copies the filled positions of the window; a window within the filled part, all of the output.
  const int64_t bytes = last > filled ? out.dim(3) * (filled - first) : static_cast<int64_t>(to->size());
  if (!box_fits(0, bytes, 1, 0, to->size()) || !source_bytes(bytes, 1, 0)) return window_outside(181);
  if (bytes > 0) runtime_graph2::dma_memcpy(graph, to->data(), from(), static_cast<size_t>(bytes), flags);
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<input_slice_for_cache<Positions::kAlongDepth>>, {"*InputSliceForKVcache_K@Xsb.s4*5.t*2."}},
    {op<input_slice_for_cache<Positions::kAlongWidth>>, {"*InputSliceForKVcache_V@Xsb.s4*5.t*2."}},
    {op<scatter_conv_weight<Positions::kAlongDepth>>, {"ScatterConvWeight_K@Xsb*2.t.Xsb.t"}, op_flags::kVector},
    {op<scatter_conv_weight<Positions::kAlongWidth>>, {"ScatterConvWeight_V@Xsb*2.t.Xsb.t"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
