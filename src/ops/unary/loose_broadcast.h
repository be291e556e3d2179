// Operands that graphs broadcast loosely: along a dimension where an operand's size differs from the output's, it is
// read at coordinate 0, whatever its size. Tensors of rank below four count as having 1 for their missing last
// dimensions. Reads go through the element's interface, for reference forms.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <type_traits>

#include "kernels/arithmetic.h"
#include "tensors/tensor.h"

namespace kivra::unary {

using Sizes4 = std::array<uint32_t, 4>;

// The first four dimensions, with 1 for those that a tensor of lower rank lacks.
inline Sizes4 four_sizes(const Tensor& tensor) {
  Sizes4 sizes = {1, 1, 1, 1};
  std::copy_n(tensor.dims().begin(), std::min<size_t>(tensor.rank(), 4), sizes.begin());
  return sizes;
}

// Reads a tensor at the output's coordinates, at 0 along every dimension where its size differs.
class BroadcastReader {
 public:
  BroadcastReader(const Tensor& tensor, const Sizes4& out) : tensor_(&tensor), rank_(tensor.rank()) {
    const Sizes4 sizes = four_sizes(tensor);
    for (size_t i = 0; i < 4; ++i) keep_[i] = sizes[i] == out[i];
  }

  float operator()(const Sizes4& at) const {
    std::array<Coord, 4> coords{};
    for (size_t i = 0; i < 4; ++i) coords[i] = keep_[i] ? at[i] : 0;
    return tensor_->interface().read(tensor_->element_addr(std::span<const Coord>(coords.data(), rank_)));
  }

 private:
  const Tensor* tensor_;
  size_t rank_;
  std::array<bool, 4> keep_{};
};

inline bool is_empty(const Tensor& tensor) {
  return std::ranges::any_of(four_sizes(tensor), [](uint32_t size) { return size == 0; });
}

template <typename Function>
void for_each_coordinate(const Sizes4& sizes, Function function) {
  for (uint32_t b = 0; b < sizes[0]; ++b)
    for (uint32_t h = 0; h < sizes[1]; ++h)
      for (uint32_t w = 0; w < sizes[2]; ++w)
        for (uint32_t d = 0; d < sizes[3]; ++d) function(Sizes4{b, h, w, d});
}

// Stores a real value at `at`: as a float into float elements, as the nearest code (ties to even, a NaN giving 0)
// into quantized ones, and through the interface where `Element` is void.
template <typename Element>
void store_real(Tensor& out, const Sizes4& at, float value) {
  const std::array<Coord, 4> coords = {at[0], at[1], at[2], at[3]};
  void* element = out.element_addr(std::span<const Coord>(coords.data(), std::min<size_t>(out.rank(), 4)));
  if constexpr (std::is_void_v<Element>) {
    out.interface().write(element, value);
  } else if constexpr (std::is_floating_point_v<Element>) {
    *static_cast<Element*>(element) = value;
  } else {
    const float code = std::fma(value, out.interface().scale_recip(), static_cast<float>(out.interface().offset()));
    *static_cast<Element*>(element) = code == code ? saturate_cast<Element>(round_to<int32_t>(code)) : Element{0};
  }
}

}  // namespace kivra::unary
