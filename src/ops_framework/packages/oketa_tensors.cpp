// What a plug-in can ask of a tensor.
#include <bit>
#include <cstdarg>
#include <limits>

#include "kernels/arithmetic.h"
#include "ops_framework/packages/oketa_context.h"
#include "ops_framework/packages/oketa_layouts.h"
#include "tensors/tensor.h"

namespace kivra {
namespace {

template <typename SizeOf>
OketaShape shape_of(const Tensor* tensor, SizeOf size_of) {
  if (!tensor) return {.rank = OKETA_NO_RANK};
  OketaShape shape{.rank = static_cast<uint32_t>(tensor->rank())};
  for (uint32_t i = 0; i < shape.rank; ++i) shape.sizes[i] = size_of(i);
  return shape;
}

// An element's address, or the NaN that says why there is none.
struct Element {
  void* address = nullptr;
  uint32_t error = 0;
};

Element find_element(const Tensor* tensor, uint32_t rank, va_list& coordinates) {
  if (!tensor) return {.error = OKETA_NAN_NO_TENSOR};
  if (rank != tensor->rank()) return {.error = OKETA_NAN_BAD_COORDINATES};
  size_t index = 0;
  for (const uint32_t size : tensor->dims()) {
    const uint32_t coordinate = va_arg(coordinates, uint32_t);
    if (coordinate >= size) return {.error = OKETA_NAN_BAD_COORDINATES};
    index = index * size + coordinate;
  }
  if (!tensor->raw_data()) return {.error = OKETA_NAN_NO_ELEMENT};
  if (oketa_element_type_size(static_cast<OketaElementType>(tensor->dtype())) == 0) {
    return {.error = OKETA_NAN_BAD_ELEMENT_TYPE};
  }
  return {const_cast<void*>(tensor->element_addr(index))};
}

// Integers saturate at 32 or 64 bits, and then lose their high bits.
template <typename Stored>
Stored stored_form(float value) {
  if constexpr (!std::integral<Stored>) {
    return Stored(value);
  } else if constexpr (sizeof(Stored) == sizeof(int64_t)) {
    return truncate_to<int64_t>(value);
  } else if constexpr (std::is_signed_v<Stored>) {
    return static_cast<Stored>(truncate_to<int32_t>(value));
  } else {
    return static_cast<Stored>(truncate_to<uint32_t>(value));
  }
}

}  // namespace
}  // namespace kivra

using namespace kivra;

void oketa_tensor_shape(OketaShape* shape, const OketaTensor* handle) {
  if (!shape) return;
  const Tensor* tensor = from_oketa(handle);
  *shape = shape_of(tensor, [&](size_t i) { return tensor->dim(i); });
}

void oketa_tensor_padded_shape(OketaShape* shape, const OketaTensor* handle) {
  if (!shape) return;
  const Tensor* tensor = from_oketa(handle);
  const bool padded = is_oketa_crouton(oketa_tensor_layout(handle));
  *shape = shape_of(tensor, [&](size_t i) { return padded ? tensor->max_dim(i) : tensor->dim(i); });
}

void oketa_tensor_padding(OketaShape* padding, const OketaTensor* handle) {
  if (!padding) return;
  const Tensor* tensor = from_oketa(handle);
  const bool padded = is_oketa_crouton(oketa_tensor_layout(handle));
  *padding = shape_of(tensor, [&](size_t i) { return padded ? tensor->pad(i) : 0; });
}

OketaElementType oketa_tensor_type(const OketaTensor* tensor) {
  if (!tensor) return OKETA_PREPARE_ERROR;
  return static_cast<OketaElementType>(from_oketa(tensor)->dtype());
}

uint32_t oketa_tensor_placement(const OketaTensor* tensor) {
  if (!tensor) return OKETA_PLACEMENT_NO_TENSOR;
  return from_oketa(tensor)->memory_class() == MemoryClass::Vtcm ? OKETA_PLACEMENT_VTCM : OKETA_PLACEMENT_MAIN;
}

OketaQuantParameters oketa_tensor_quant_parameters(const OketaTensor* tensor) {
  if (!tensor) return {INT32_MAX, std::numeric_limits<float>::quiet_NaN()};
  return {from_oketa(tensor)->interface_offset(), from_oketa(tensor)->interface_scale()};
}

bool oketa_tensor_is_indirect(const OketaTensor* tensor) { return tensor && from_oketa(tensor)->is_indirect(); }

void* const* oketa_tensor_block_table(const OketaTensor* tensor) {
  return oketa_tensor_block_table_length(tensor) != 0 ? from_oketa(tensor)->blocktab_ptr() : nullptr;
}

uint32_t oketa_tensor_block_table_length(const OketaTensor* tensor) {
  return tensor ? static_cast<uint32_t>(from_oketa(tensor)->blocktab_len()) : 0;
}

void* oketa_tensor_raw_data(const OketaTensor* tensor) {
  return tensor ? const_cast<void*>(from_oketa(tensor)->raw_data()) : nullptr;
}

float oketa_tensor_get(const OketaTensor* tensor, uint32_t rank, ...) {
  va_list arguments;
  va_start(arguments, rank);
  const Element element = find_element(from_oketa(tensor), rank, arguments);
  va_end(arguments);
  if (!element.address) return std::bit_cast<float>(element.error);
  return with_element_type(from_oketa(tensor)->dtype(), [&]<typename Stored>(Stored) {
    return static_cast<float>(*static_cast<const Stored*>(element.address));
  });
}

void oketa_tensor_set(OketaTensor* tensor, uint32_t rank, ...) {
  va_list arguments;
  va_start(arguments, rank);
  const Element element = find_element(from_oketa(tensor), rank, arguments);
  if (element.address) {
    const auto value = static_cast<float>(va_arg(arguments, double));
    with_element_type(from_oketa(tensor)->dtype(), [&]<typename Stored>(Stored) {
      *static_cast<Stored*>(element.address) = stored_form<Stored>(value);
    });
  }
  va_end(arguments);
}

uint32_t oketa_element_type_size(OketaElementType type) {
  return type <= OKETA_INT64 ? static_cast<uint32_t>(element_size(static_cast<DType>(type))) : 0;
}
