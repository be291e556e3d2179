// Faces of `Tensor` for code that knows the element type, or the layout too. They add typed accessors and no state, so
// `tensor.as<Face>()` costs nothing. A face says through `accepts` which tensor types it can stand for; none depends on
// the memory class.
//
//   TensorOf<uint8_t>                           8-bit elements in any layout
//   FlatTensor<float>, CroutonTensor<Float16>   the usual layouts for an element type
//   LayoutTensor<Ldefs::Crouton4x1_8>           any one layout, with addressing resolved at compile time
//   ConcreteTensor<Tdefs::QuantInt8_TCM>        the layout and element type of a row of the type table
#pragma once

#include <bit>
#include <cstddef>
#include <span>
#include <tuple>
#include <type_traits>

#include "tensors/tensor.h"

namespace kivra {

template <size_t kBytes>
using UnsignedOfSize =
    std::tuple_element_t<std::countr_zero(kBytes), std::tuple<uint8_t, uint16_t, uint32_t, uint64_t>>;

template <typename T>
class TensorOf : public Tensor {
 public:
  using Element = T;

  // An unsigned type also stands for the raw bits of any element of its size, which is all that moving data needs.
  static constexpr bool accepts(const TensorType& type) {
    if (type.layout.element_bytes != sizeof(T)) return false;
    return std::is_unsigned_v<T> ||
           with_element_type(type.dtype, []<typename Stored>(Stored) { return std::is_same_v<Stored, T>; });
  }

  TensorOf() = delete;
  TensorOf(const TensorOf&) = delete;

  // The buffer, or the first block.
  T* data() { return static_cast<T*>(raw_data()); }
  const T* data() const { return static_cast<const T*>(raw_data()); }

  T& at(Coord b, Coord h, Coord w, Coord d) { return *static_cast<T*>(element_addr(b, h, w, d)); }
  const T& at(Coord b, Coord h, Coord w, Coord d) const { return *static_cast<const T*>(element_addr(b, h, w, d)); }

  float dequantize(T element) const { return interface().convert_to_float(element); }
  T quantize(float value) const { return interface().template convert_from_float<T>(value); }
};

template <Ldefs kId, typename T = UnsignedOfSize<layout_of(kId).element_bytes>>
class LayoutTensor : public TensorOf<T> {
 public:
  static constexpr Layout kLayout = layout_of(kId);
  static_assert(kLayout.element_bytes == sizeof(T));

  static constexpr bool accepts(const TensorType& type) { return type.layout.id == kId && TensorOf<T>::accepts(type); }

  T& at(Coord b, Coord h, Coord w, Coord d) { return *find(b, h, w, d); }
  const T& at(Coord b, Coord h, Coord w, Coord d) const { return *find(b, h, w, d); }

  // All the elements of a flat tensor, in row-major order.
  std::span<T> elements() requires(kLayout.is_flat()) { return {this->data(), this->element_count()}; }
  std::span<const T> elements() const requires(kLayout.is_flat()) { return {this->data(), this->element_count()}; }

  // The block at an index of the table.
  T* blocktab_at(size_t index) { return block_start(index); }
  const T* blocktab_at(size_t index) const { return block_start(index); }

 private:
  T* block_start(size_t index) const {
    return static_cast<T*>(kLayout.is_indirect() ? this->block(index) : this->buffer());
  }

  [[gnu::flatten]] T* find(Coord b, Coord h, Coord w, Coord d) const {
    const ElementPlace place = kLayout.locate(this->shape(), b, h, w, d);
    return block_start(place.block) + place.offset / sizeof(T);
  }
};

template <typename T>
using FlatTensor = LayoutTensor<flat_layout(sizeof(T)), T>;

template <typename T>
using CroutonTensor = LayoutTensor<crouton_layout(sizeof(T)), T>;

template <Tdefs kId>
using ConcreteTensor = LayoutTensor<tensor_type(kId).layout.id, ElementOf<tensor_type(kId).dtype>>;

// A list of sizes without elements.
template <size_t kRank>
class TensorShape : public Tensor {
 public:
  static constexpr bool accepts(const TensorType& type) { return type.is_shape() && type.layout.rank == kRank; }

  TensorShape() = delete;
  TensorShape(const TensorShape&) = delete;
};

template <DType kDType>
class TensorSclrDT : public TensorOf<ElementOf<kDType>> {
 public:
  static constexpr bool accepts(const TensorType& type) { return type.is_scalar() && type.dtype == kDType; }

  ElementOf<kDType> value() const { return *this->data(); }
};

}  // namespace kivra
