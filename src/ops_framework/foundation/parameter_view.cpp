/*
 * Supplies parameter views with their bytes and a product of sizes that cannot wrap.
 */
#include "ops_framework/foundation/parameter_view.h"

#include "ops_framework/foundation/parameters.h"

namespace kivra::detail {

std::span<const std::byte> parameter_bytes(const Tensor& tensor, size_t offset) {
  return checked_bytes(tensor, offset, 0, 1);
}

std::optional<size_t> bounded_volume(std::span<const size_t> sizes, size_t limit) {
  size_t volume = 1;
  for (const size_t size : sizes) {
    // Zeros go first, so {9, 0} under limit 4 gives 0 rather than nothing.
    if (size == 0) return 0;
  }
  for (const size_t size : sizes) {
    if (size > limit / volume) return std::nullopt;
    volume *= size;
  }
  return volume;
}

}  // namespace kivra::detail
