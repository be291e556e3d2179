/*
 * Converts single elements to and from float when their type is known only at run time, and gives
 * quantization parameters an order and a hash. Types without quantization share a static table
 * built at compile time; quantized ones get an object that lives until its crate is cleared.
 */
#include "tensors/interface.h"

#include <bit>
#include <cstring>
#include <utility>

#include "platform/log.h"
#include "platform/unaligned.h"
#include "tensors/serial/crate.h"

namespace kivra {
namespace {

constexpr auto kPlainInterfaces = []<size_t... kIndex>(std::index_sequence<kIndex...>) {
  return std::array{Interface(static_cast<DType>(kIndex))...};
}
(std::make_index_sequence<kDTypeCount>{});

}  // namespace

const Interface& Interface::plain(DType dtype) {
  // A dtype at or past End falls back to entry 0.
  return kPlainInterfaces[dtype < DType::End ? static_cast<size_t>(dtype) : 0];
}

float Interface::read(const void* element) const {
  if (element_size(dtype_) == 0) return 0.0f;
  return with_element_type(dtype_, [&]<typename T>(T) { return convert_to_float(load_unaligned<T>(element)); });
}

void Interface::write(void* element, float value) const {
  if (element_size(dtype_) == 0) return;
  with_element_type(dtype_, [&]<typename T>(T) { store_unaligned(element, convert_from_float<T>(value)); });
}

int Interface::compare(const Interface& other) const {
  if (offset_ != other.offset_) return offset_ < other.offset_ ? -1 : 1;
  if (scale_ == other.scale_) return 0;
  return scale_ < other.scale_ ? -1 : 1;
}

uint32_t Interface::parameter_hash() const {
  constexpr uint32_t kOffsetMultiplier = 67169;
  if (!is_quantized(dtype_)) return 0;
  // Doubling the scale's bits drops its sign, so 0.0 and -0.0, which compare equal, also hash
  // alike. Offset 1 with scale 1.0 gives 67169 ^ 0x7F000000 = 0x7F010661.
  return (static_cast<uint32_t>(offset_) * kOffsetMultiplier) ^ (std::bit_cast<uint32_t>(scale_) * 2);
}

uint32_t Interface::interface_hash() const {
  return is_quantized(dtype_) ? parameter_hash() ^ 1 : static_cast<uint32_t>(dtype_);
}

const Interface& make_interface(Crate& crate, DType dtype, const OutputDef& def) {
  if (!is_quantized(dtype)) return Interface::plain(dtype);
  if (def.stepsize == 0.0f) KIVRA_DEBUG("interface", 699, "Oops: zero stepsize\n");
  return *crate.emplace<Interface>(dtype, def.zero_offset, def.stepsize);
}

}  // namespace kivra
