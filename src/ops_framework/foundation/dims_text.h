// The sizes of a tensor as log lines show them.
#pragma once

#include <string>

#include "tensors/tensor.h"

namespace kivra {

// The first four, as in "1x8x8x32".
inline std::string dims_text(const Tensor& tensor) {
  std::string text = std::to_string(tensor.dim(0));
  for (size_t axis = kHeight; axis <= kDepth; ++axis) text += 'x' + std::to_string(tensor.dim(axis));
  return text;
}

// A tensor as the argument of a %p.
inline const void* address_of(const Tensor& tensor) { return &tensor; }

}  // namespace kivra
