// A tensor type binds a layout, an element type and a memory class to the short code that names it in serialized
// graphs and op signatures. The set is closed: every type is a row of one table.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "tensors/dtype.h"
#include "tensors/layout.h"

namespace kivra {

enum class MemoryClass : uint8_t { Main = 0, Vtcm = 1 };

// Indexes the table. Shape tensors and scalars follow the concrete types.
enum class Tdefs : uint8_t {
#define KIVRA_TENSOR_TYPE(name, code, layout, dtype) name,
#include "tensors/tensor_type_list.inc"
#undef KIVRA_TENSOR_TYPE
  Shape1,
  Shape2,
  Shape3,
  Shape4,
  Shape5,
  ScalarFloat,
  ScalarInt,
  None,  // fake tensors
};

struct TensorType {
  Tdefs id;
  const char* name;
  std::string_view code;  // NUL-terminated
  DType dtype;
  MemoryClass memory_class;
  Layout layout;

  constexpr bool is_shape() const { return layout.kind == LayoutKind::ShapeOnly; }
  constexpr bool is_scalar() const { return layout.kind == LayoutKind::Scalar; }

  // The two words by which a tensor identifies itself. Neither tells all types apart.
  uint32_t tensor_info() const;
  uint32_t format_code() const;
};

namespace detail {

constexpr TensorType concrete_type(Tdefs id, const char* name, std::string_view code, Ldefs layout, DType dtype) {
  const bool capital = code[0] >= 'A' && code[0] <= 'Z';
  return {id, name, code, dtype, capital ? MemoryClass::Vtcm : MemoryClass::Main, layout_of(layout)};
}

constexpr TensorType storageless_type(Tdefs id, const char* name, std::string_view code, DType dtype, LayoutKind kind,
                                      uint8_t rank) {
  return {id, name, code, dtype, MemoryClass::Main, {Ldefs::None, name, kind, rank, traits_of(dtype).bytes}};
}

}  // namespace detail

inline constexpr std::array<TensorType, static_cast<size_t>(Tdefs::None)> kTensorTypes = {
#define KIVRA_TENSOR_TYPE(name, code, layout, dtype) \
  detail::concrete_type(Tdefs::name, #name, code, Ldefs::layout, DType::dtype),
#include "tensors/tensor_type_list.inc"
#undef KIVRA_TENSOR_TYPE
    detail::storageless_type(Tdefs::Shape1, "TensorShape<1>", "s1", DType::UNKNOWN, LayoutKind::ShapeOnly, 1),
    detail::storageless_type(Tdefs::Shape2, "TensorShape<2>", "s2", DType::UNKNOWN, LayoutKind::ShapeOnly, 2),
    detail::storageless_type(Tdefs::Shape3, "TensorShape<3>", "s3", DType::UNKNOWN, LayoutKind::ShapeOnly, 3),
    detail::storageless_type(Tdefs::Shape4, "TensorShape<4>", "s4", DType::UNKNOWN, LayoutKind::ShapeOnly, 4),
    detail::storageless_type(Tdefs::Shape5, "TensorShape<5>", "s5", DType::UNKNOWN, LayoutKind::ShapeOnly, 5),
    detail::storageless_type(Tdefs::ScalarFloat, "TensorScalar<float>", "nf", DType::Float32, LayoutKind::Scalar, 0),
    detail::storageless_type(Tdefs::ScalarInt, "TensorScalar<NN_INT32_T>", "ni", DType::Int32, LayoutKind::Scalar, 0),
};

constexpr const TensorType& tensor_type(Tdefs id) { return kTensorTypes[static_cast<size_t>(id)]; }

// The type with this code, or null.
const TensorType* find_tensor_type(std::string_view code);

// The layout that a generic code such as "yfB" names, or null.
const Layout* find_generic_layout(std::string_view code);

// "CODE_TO_TENSORTYPE:", the code and the full name of what it stands for; empty if no signature may hold the code.
std::string code_to_type_name(std::string_view code);

}  // namespace kivra
