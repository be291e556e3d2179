#include "tensors/layout.h"

#include <limits>
#include <stdexcept>

namespace kivra {

void Layout::check(const Shape& shape) const {
  if (!has_storage()) return;
  // Empty dimensions count as 1, so that the strides of an empty tensor cannot overflow either.
  uint64_t bytes = element_bytes;
  for (size_t i = 0; i < rank; ++i) {
    if (is_singular() && shape.dims[i] != 1) throw std::runtime_error("singular tensor with shape not 1's");
    if (uint64_t{shape.dims[i]} + shape.pad[i] > shape.max_dims[i])
      throw std::runtime_error("shape exceeds its extent");
    if (is_chunked() && shape.max_dims[i] % block[i] != 0) throw std::runtime_error("shape is not whole blocks");
    bytes *= std::max(shape.max_dims[i], 1u);
    if (bytes > std::numeric_limits<uint32_t>::max()) throw std::runtime_error("shape too large");
  }
}

}  // namespace kivra
