#include "ops_framework/foundation/region.h"

#include <algorithm>
#include <stdexcept>

namespace kivra {

Region::Region(const Tensor& tensor) : map_(element_map(tensor)), sizes_(sizes_of(tensor)), owns_whole_blocks_(true) {}

Region Region::with_padding(const Tensor& tensor) {
  if (!tensor.layout().is_chunked()) return tensor;
  return {storage_map(tensor), {tensor.max_dim(0), tensor.max_dim(1), tensor.max_dim(2), tensor.max_dim(3)}};
}

Region Region::around_axis(const Tensor& tensor, size_t axis) {
  if (axis >= tensor.rank()) throw std::out_of_range("axis beyond the tensor's rank");
  return Region(tensor).reshaped(
      {1, size_of_axes(tensor, 0, axis), tensor.dim(axis), size_of_axes(tensor, axis + 1, tensor.rank())});
}

bool Region::is_dense() const {
  ptrdiff_t stride = element_bytes();
  for (size_t axis = Index4::kAxes; axis-- > 0; stride *= sizes_[axis]) {
    const AxisMap& along = map_.axes[axis];
    if (sizes_[axis] > 1 && (along.run_length(0) < sizes_[axis] || along.run_stride() != stride)) return false;
  }
  return true;
}

bool Region::contains(const Index4& corner, const Index4& sizes, const Index4& steps) const {
  if (sizes.empty()) return true;
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    if (corner[axis] < 0 || corner[axis] >= sizes_[axis]) return false;
    const ptrdiff_t room = steps[axis] > 0 ? sizes_[axis] - 1 - corner[axis] : -corner[axis];
    if (steps[axis] != 0 && sizes[axis] - 1 > room / steps[axis]) return false;
  }
  return true;
}

Region Region::window(const Index4& corner, const Index4& sizes, const Index4& steps) const {
  if (!contains(corner, sizes, steps)) throw std::out_of_range("window reaches outside its tensor");
  return {map_.from(corner).stepped(steps), sizes};
}

bool Region::broadcasts_to(const Index4& sizes) const {
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    if (sizes_[axis] != sizes[axis] && sizes_[axis] != 1) return false;
  }
  return true;
}

Region Region::broadcast_to(const Index4& sizes) const {
  if (!broadcasts_to(sizes)) throw std::out_of_range("sizes do not match");
  Region result(map_, sizes);
  for (size_t axis = 0; axis < Index4::kAxes; ++axis) {
    if (sizes_[axis] != sizes[axis]) result.map_.axes[axis].step = 0;
  }
  return result;
}

Region Region::transposed(const Index4& order) const {
  std::array<ptrdiff_t, Index4::kAxes> sorted = {order[0], order[1], order[2], order[3]};
  std::ranges::sort(sorted);
  if (Index4(sorted) != Index4(0, 1, 2, 3)) throw std::invalid_argument("axes are not a permutation");
  return {map_.transposed(order), {sizes_[order[0]], sizes_[order[1]], sizes_[order[2]], sizes_[order[3]]}};
}

Region Region::reshaped(const Index4& sizes) const {
  if (!is_dense() || sizes.volume() != sizes_.volume()) throw std::out_of_range("region cannot take these sizes");
  return dense(sizes.empty() ? nullptr : map_.at(Index4()), element_bytes(), sizes);
}

}  // namespace kivra
