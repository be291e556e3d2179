// An interface says what real value a stored element stands for: scale * (element - offset). Plain element types have
// scale 1 and offset 0 and share one static interface each. The interfaces of quantized tensors live in the graph's
// crate, where tensors may share them.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>

#include "kernels/arithmetic.h"
#include "tensors/dtype.h"
#include "tensors/output_def.h"

namespace kivra {

class Crate;

class Interface {
 public:
  constexpr explicit Interface(DType dtype, int32_t offset = 0, float scale = 1.0f)
      : dtype_(dtype), offset_(offset), scale_(scale), scale_recip_(1.0f / scale) {}

  // The shared interface with scale 1 and offset 0.
  static const Interface& plain(DType dtype);

  DType dtype() const { return dtype_; }
  int32_t offset() const { return offset_; }
  float scale() const { return scale_; }
  float scale_recip() const { return scale_recip_; }

  template <typename Element>
  float convert_to_float(Element element) const {
    if constexpr (!std::integral<Element>) {
      return element;
    } else if constexpr (sizeof(Element) < sizeof(int32_t)) {
      return scale_ * static_cast<float>(static_cast<int32_t>(element - static_cast<uint32_t>(offset_)));
    } else {
      return scale_ * (static_cast<float>(element) - static_cast<float>(offset_));
    }
  }

  // Rounds to nearest even and saturates. A NaN becomes the integer -1 before it is clamped.
  template <typename Element>
  Element convert_from_float(float value) const {
    if constexpr (!std::integral<Element>) {
      return Element(value);
    } else if constexpr (sizeof(Element) == sizeof(int64_t)) {
      return round_to<int64_t>(value);
    } else {
      return saturate_cast<Element>(round_to<int32_t>(std::fma(value, scale_recip_, static_cast<float>(offset_))));
    }
  }

  // The same conversions for code that does not know the element type. Without one, they read 0 and write nothing.
  float read(const void* element) const;
  void write(void* element, float value) const;

  // Both look at the offset and the scale only. A NaN scale equals nothing and orders last.
  bool compare_eq(const Interface& other) const { return offset_ == other.offset_ && scale_ == other.scale_; }
  int compare(const Interface& other) const;

  // The interface's share of a tensor's content hash, and its hash as an object of its own.
  uint32_t parameter_hash() const;
  uint32_t interface_hash() const;

 private:
  DType dtype_;
  int32_t offset_;
  float scale_;
  float scale_recip_;
};

// The interface for elements of `dtype` with the quantization of `def`: a new one in `crate`, or the plain one.
const Interface& make_interface(Crate& crate, DType dtype, const OutputDef& def);

}  // namespace kivra
