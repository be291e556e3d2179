// Checksums, hashes and the ordering of tensors.

#include <cstring>
#include <stdexcept>

#include "platform/unaligned.h"
#include "tensors/checksum.h"
#include "tensors/tensor.h"

namespace kivra {
namespace {

// Zero-extends the raw bytes of one element, so that elements of up to eight bytes can be
// subtracted or XORed whatever their type. `bits` must start at zero, because the copy fills only
// `element_bytes` of it.
uint64_t element_bits(const Tensor& tensor, size_t index) {
  uint64_t bits = 0;
  std::memcpy(&bits, tensor.element_addr(index), tensor.element_bytes());
  return bits;
}

// Values that are unordered count as greater.
template <typename T>
int three_way(const T& lhs, const T& rhs) {
  if (lhs == rhs) return 0;
  return lhs < rhs ? -1 : 1;
}

template <typename T>
int compare_scalars(const Tensor& lhs, const Tensor& rhs) {
  return three_way(load_unaligned<T>(lhs.raw_data()), load_unaligned<T>(rhs.raw_data()));
}

int first_size_difference(const Tensor& lhs, const Tensor& rhs) {
  for (size_t i = 0; i < lhs.rank(); ++i) {
    // The unsigned difference wraps and the cast gives it back its sign: 3 against 5 yields -2.
    if (lhs.dim(i) != rhs.dim(i)) return static_cast<int>(lhs.dim(i) - rhs.dim(i));
  }
  return 0;
}

int compare_storage(const Tensor& lhs, const Tensor& rhs) {
  if (lhs.layout().is_singular()) return static_cast<int>(element_bits(lhs, 0) - element_bits(rhs, 0));
  // Flat tensors of equal sizes may still differ in their slack.
  const size_t bytes = std::min(lhs.blocktab_blocksize_bytes(), rhs.blocktab_blocksize_bytes());
  if (bytes == 0) return 0;
  // compare_sametype has already found the sizes equal, and for chunked layouts the extents too,
  // so the table length of `lhs` serves both sides. Each block is dereferenced, so both tensors
  // need their memory by now.
  for (size_t i = 0; i < lhs.blocktab_len(); ++i) {
    if (const int order = std::memcmp(lhs.blocktab_ptr()[i], rhs.blocktab_ptr()[i], bytes)) return order;
  }
  return 0;
}

}  // namespace

// Elements enter as their difference from the first, so that a constant tensor has its value for a checksum.
uint64_t Tensor::get_checksum() const {
  if (!layout().has_storage() || rank() != 4 || element_count() == 0) return 0;
  const uint64_t first = element_bits(*this, 0);
  uint64_t state = 0;
  // Elements 5, 5, 6 feed 0, 0, 3 into the state, and the result is the final state XOR 5. The
  // count comes from the current sizes, so a tensor resized by an op is summed over its new sizes.
  for (size_t i = 0, count = element_count(); i < count; ++i) {
    const auto bytes = std::bit_cast<std::array<uint8_t, sizeof(uint64_t)>>(element_bits(*this, i) ^ first);
    state = checksum_bytes(state, bytes.data(), element_bytes());
  }
  return state ^ first;
}

uint32_t Tensor::find_content_hash() const {
  constexpr uint32_t kShapeHash = 0x113014;
  constexpr uint32_t kFloatScalarHash = 0xF8A5CC00;
  constexpr uint32_t kIntScalarHash = 0x76CF3F00;
  constexpr uint32_t kDTypeMultiplier = 0x107300;
  constexpr uint32_t kContiguousMultiplier = 0x223131;

  if (layout().is_fake()) return 0;
  if (type_->is_shape()) return kShapeHash;
  if (type_->is_scalar()) return dtype() == DType::Float32 ? kFloatScalarHash : kIntScalarHash;
  const uint32_t seed = interface_->parameter_hash() ^ (static_cast<uint32_t>(dtype()) * kDTypeMultiplier);
  // Separates contiguous tensors from blocked ones that have the same seed. The multiplier is odd,
  // so modulo 2^32 it still maps different seeds to different hashes.
  return is_indirect() ? seed : seed * kContiguousMultiplier;
}

int Tensor::compare_sametype(const Tensor* other) const {
  refuse_if_fake("compare_sametype");
  if (!other) throw std::runtime_error(type_->is_scalar() ? "rhs is nullptr" : "compare_sametype called with null rhs");
  if (type_->is_shape()) return first_size_difference(*this, *other);
  if (type_->is_scalar()) {
    return dtype() == DType::Float32 ? compare_scalars<float>(*this, *other) : compare_scalars<int32_t>(*this, *other);
  }

  if (const int order = interface_->compare(*other->interface_)) return order;
  // These are the prepared sizes, whatever an op has set since.
  if (const int order = three_way(shape_->dims, other->shape_->dims)) return order;
  // Extents decide only for chunked layouts, whose tables compare_storage walks in step. Elsewhere
  // a difference in slack is passed over, and the storage comparison limits itself to the smaller
  // block.
  if (const int order = three_way(shape_->max_dims, other->shape_->max_dims); order && layout().is_chunked())
    return order;
  return compare_storage(*this, *other);
}

}  // namespace kivra
