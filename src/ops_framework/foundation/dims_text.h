// The sizes of a tensor as log lines show them.
#pragma once

#include <string>

#include "kernels/index4.h"
#include "tensors/tensor.h"

namespace kivra {

// As in "1x8x8x32".
inline std::string dims_text(const Index4& sizes) {
  std::string text = std::to_string(sizes.batch);
  for (size_t axis = kHeight; axis <= kDepth; ++axis) text += 'x' + std::to_string(sizes[axis]);
  return text;
}

// The first four.
inline std::string dims_text(const Tensor& tensor) {
  return dims_text(Index4{tensor.dim(kBatch), tensor.dim(kHeight), tensor.dim(kWidth), tensor.dim(kDepth)});
}

// A tensor as the argument of a %p.
inline const void* address_of(const Tensor& tensor) { return &tensor; }

}  // namespace kivra
