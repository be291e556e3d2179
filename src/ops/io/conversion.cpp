#include "ops/io/conversion.h"

#include <cmath>

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/transfer.h"
#include "tensors/tensor_utility.h"

namespace kivra {
namespace {

// Whether a copy of the bits gives every element its value under the output's encoding. Integers too long for a
// float come through whole, as they would not on the way through one.
bool conversion_is_copy(const Tensor& out, const Tensor& in) {
  return same_encoding(out, in) && std::isnormal(in.interface_scale());
}

}  // namespace

void convert_in_order(Tensor& out, const Tensor& in) {
  if (conversion_is_copy(out, in) && in.rank() == 4 && out.element_count() == in.element_count()) {
    copy_reshaped(out, in);
  } else {
    tensor_copy_4d(out, in);
  }
}

GraphStatus convert_at_coordinates(Tensor& out, const Tensor& in) {
  const size_t count = in.element_count();
  if (count == 0) return GraphStatus::Ok;
  for (size_t axis = 0; axis < kMaxRank; ++axis) {
    if (out.dim(axis) < in.dim(axis)) return GraphStatus::ShapeMismatch;
  }

  if (conversion_is_copy(out, in) && same_dims(out, in)) {
    copy(out, in);
    return GraphStatus::Ok;
  }
  for (size_t i = 0; i < count; ++i) {
    out.interface().write(out.element_addr(in.shape().coordinates_of(i)), in.get_float(i));
  }
  return GraphStatus::Ok;
}

}  // namespace kivra
