/*
 * Gives typed views of tensor storage and, on top of them, the probe walk of a site table, a
 * two-bit bloom filter and the reading of a convolution's geometry. Tables and filters own no
 * memory and write straight into their tensor. Their factories check once for a power-of-two size,
 * which the probe mask and hash shifts then rely on.
 */
#include "ops/sparse/site_keys.h"

#include <algorithm>

#include "kernels/arithmetic.h"
#include "ops_framework/foundation/parameters.h"

namespace kivra::sparse {

std::span<std::byte> bytes_of(Tensor& tensor) {
  return {static_cast<std::byte*>(tensor.raw_data()), tensor.total_storage_bytes()};
}

std::span<const std::byte> bytes_of(const Tensor& tensor) {
  return {static_cast<const std::byte*>(tensor.raw_data()), tensor.total_storage_bytes()};
}

std::span<int32_t> words_of(Tensor& tensor) {
  return {static_cast<int32_t*>(tensor.raw_data()), tensor.total_storage_bytes() / sizeof(int32_t)};
}

std::span<const int32_t> words_of(const Tensor& tensor) {
  return {static_cast<const int32_t*>(tensor.raw_data()), tensor.total_storage_bytes() / sizeof(int32_t)};
}

std::optional<SiteTable> SiteTable::of(const Tensor& table) {
  const size_t slots = table.dim(3);
  // The cast lets one class serve builders and readers; code handed a const tensor must keep its
  // table const. A slot count of 0 fails the power-of-two test below.
  const std::span<int32_t> words = words_of(const_cast<Tensor&>(table));
  if (!std::has_single_bit(slots) || words.size() < slots) return std::nullopt;
  return SiteTable(words.first(slots));
}

ptrdiff_t SiteTable::find(int32_t key, uint64_t max_probe) const {
  const size_t home_slot = home(key), stride = step(home_slot);
  // Builders count differently: `insert_once` records steps from home, starting at 0, while
  // `insert_group` records passes, starting at 1. The extra 2 covers both: a key 3 steps away
  // needs 4 looks and gets 5.
  const uint64_t looks = std::min<uint64_t>(max_probe + 2, slots_.size());
  size_t slot = home_slot;
  for (uint64_t j = 0; j < looks; ++j, slot = next(slot, stride)) {
    if (slots_[slot] == key) return static_cast<ptrdiff_t>(slot);
    // An empty slot ends the walk because insertion would have used it. The key test comes first,
    // so asking for -1 itself would return an empty slot.
    if (slots_[slot] == kNoSite) return -1;
  }
  return -1;
}

std::optional<size_t> SiteTable::place_of(int32_t key, uint64_t max_probe) const {
  const size_t home_slot = home(key), stride = step(home_slot);
  const uint64_t looks = std::min<uint64_t>(std::max<uint64_t>(max_probe, 1), slots_.size());
  size_t slot = home_slot;
  for (uint64_t j = 0; j < looks; ++j, slot = next(slot, stride)) {
    if (slots_[slot] == key || slots_[slot] == kNoSite) return slot;
  }
  return std::nullopt;
}

std::optional<SiteFilter> SiteFilter::of(const Tensor& filter) {
  const std::span<int32_t> words = words_of(const_cast<Tensor&>(filter));
  if (words.size() < 2 || !std::has_single_bit(words.size())) return std::nullopt;
  return SiteFilter(words);
}

std::array<uint32_t, 2> SiteFilter::bits_of(int32_t key) const {
  // A second, independent mix of the key. With 8 words `bits_` is 7, so both positions lie below
  // 128, the size of the 4-word upper half.
  const uint32_t mixed = std::rotl(static_cast<uint32_t>(key) * 0xCC9E2D51u, 15) * 0x1B873593u;
  return {top_bits(golden_product(key), bits_), top_bits(mixed, bits_)};
}

void SiteFilter::add(int32_t key) {
  words_[0] |= 1;
  auto* array = reinterpret_cast<uint32_t*>(words_.data() + words_.size() / 2);
  // Bit 70 is bit 6 of word 2. Bits are only ever set, so adding a key twice changes nothing.
  for (const uint32_t bit : bits_of(key)) array[bit >> 5] |= uint32_t{1} << (bit & 31);
}

bool SiteFilter::test(uint32_t bit) const {
  const auto* array = reinterpret_cast<const uint32_t*>(words_.data() + words_.size() / 2);
  return (array[bit >> 5] >> (bit & 31)) & 1;
}

bool SiteFilter::may_hold(int32_t key) const {
  if ((words_[0] & 1) == 0) return false;
  const auto [first, second] = bits_of(key);
  return test(first) && test(second);
}

size_t dim_from_end(const Tensor& tensor, size_t from_end) {
  const size_t rank = tensor.rank();
  return from_end <= rank ? tensor.dim(rank - from_end) : 1;
}

int64_t geometry_value(const Tensor& tensor, size_t w, size_t d) {
  const size_t depth = dim_from_end(tensor, 1), width = dim_from_end(tensor, 2);
  if (w >= width || d >= depth) detail::throw_missing_element();
  // Row-major: pads of shape 3x1 hold (2, 0) at index 2, as strides of shape 1x3 hold (0, 2).
  return truncate_to<int64_t>(scalar<float>(tensor, w * depth + d));
}

std::optional<uint64_t> count_value(const Tensor& count) {
  const int64_t value = truncate_to<int64_t>(scalar<float>(count));
  return value < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(value));
}

std::optional<ConvGeometry> ConvGeometry::read(size_t spatial_axes, const Tensor& in_shape, const Tensor& kernel,
                                               const Tensor& strides, const Tensor& pads, const Tensor& dilations,
                                               const Tensor& out_shape) {
  ConvGeometry geometry;
  const size_t first = 3 - spatial_axes;  // a 2-D convolution leaves z as it is
  for (size_t d = 0; d < spatial_axes; ++d) {
    ConvAxis& axis = geometry.axes[first + d];
    axis.in = in_shape.dim(1 + d);
    axis.out = out_shape.dim(1 + d);
    axis.kernel = kernel.dim(d);
    axis.stride = geometry_value(strides, 0, d);
    axis.pad = geometry_value(pads, d, 0);
    axis.dilation = geometry_value(dilations, 0, d);
    // `reached` divides by the stride, so 0 must not get through.
    if (axis.stride < 1) return std::nullopt;
  }
  const auto fields = [&](auto extent) {
    KeyFields keys = KeyFields::of(extent(geometry.axes[0]), extent(geometry.axes[1]), extent(geometry.axes[2]));
    // The default z extent of 1 would still take one bit, and 2-D keys have none.
    if (spatial_axes == 2) keys.z_bits = 0;
    return keys;
  };
  geometry.in_fields = fields([](const ConvAxis& axis) { return axis.in; });
  geometry.out_fields = fields([](const ConvAxis& axis) { return axis.out; });
  // A 1023-cube takes 30 bits and fits; a 1024-cube takes 33 and is refused, as its keys would
  // collide.
  if (!geometry.in_fields.fit() || !geometry.out_fields.fit()) return std::nullopt;
  return geometry;
}

}  // namespace kivra::sparse
