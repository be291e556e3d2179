#include "tensors/tensor_utility.h"

#include <stdexcept>

#include "platform/log.h"

namespace kivra {

GraphStatus check_dims(const Tensor& lhs, const Tensor& rhs) {
  if (lhs.rank() != rhs.rank()) {
    return KIVRA_FAIL(GraphStatus::RankMismatch, "tensor_utility", 30, "rank don't match lhs=%zd rhs=%zd\n", lhs.rank(),
                      rhs.rank());
  }
  for (size_t i = 0; i < lhs.rank(); ++i) {
    if (lhs.dim(i) == rhs.dim(i)) continue;
    return KIVRA_FAIL(GraphStatus::ShapeMismatch, "tensor_utility", 36, "dim=%zu lhs[dim]=%zd rhs[dim=%zd]\n", i,
                      size_t{lhs.dim(i)}, size_t{rhs.dim(i)});
  }
  return GraphStatus::Ok;
}

void tensor_copy_4d(Tensor& destination, const Tensor& source) {
  get_dims_4d(source);
  const size_t count = source.element_count();
  if (destination.element_count() < count) throw std::runtime_error("destination too small");
  for (size_t i = 0; i < count; ++i) destination.set_float(i, source.get_float(i));
}

}  // namespace kivra
