// The walk that every verification op makes over the tensor under test: row-major over its sizes, with four
// coordinates or five, the fifth 0 in a four-dimensional walk.
#pragma once

#include <array>
#include <cstddef>

#include "ops_framework/foundation/expectations.h"
#include "platform/graph_status.h"
#include "platform/log.h"
#include "tensors/tensor.h"

namespace kivra::verify {

using Index5 = std::array<Coord, 5>;

// Calls visit(index) for every element of a walk of `rank` (4 or 5) over the sizes of `dut`, until it answers false.
// Answers false if the walk was stopped.
template <typename Visit>
bool walk_elements(const Tensor& dut, size_t rank, Visit&& visit) {
  const size_t axes = rank == 5 ? 5 : 4;
  Index5 sizes{};
  size_t count = 1;
  for (size_t axis = 0; axis < axes; ++axis) {
    sizes[axis] = dut.dim(axis);
    count *= dut.dim(axis);
  }
  Index5 index{};
  for (; count > 0; --count) {
    if (!visit(static_cast<const Index5&>(index))) return false;
    for (size_t axis = axes; axis-- > 0 && ++index[axis] == sizes[axis];) index[axis] = 0;
  }
  return true;
}

// Failed, logged for `op`, unless both tensors hold values: one of sizes alone has none of those that its sizes claim,
// which may be billions, and no check walks them.
inline GraphStatus refuse_without_values(const Tensor& dut, const Tensor& ref, const char* op) {
  if (hold_values({&dut, &ref})) return GraphStatus::Ok;
  return KIVRA_FAIL(GraphStatus::Failed, "close", __LINE__, "%s: dut and ref must hold values\n", op);
}

// The value of one element as a float, through the tensor's own interface.
inline float real_at(const Tensor& tensor, const Index5& index, size_t rank) {
  return tensor.interface().read(tensor.element_addr(std::span<const Coord>(index.data(), rank == 5 ? 5 : 4)));
}

}  // namespace kivra::verify
