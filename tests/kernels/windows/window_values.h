// What the pooling tests compare with.
#pragma once

#include <vector>

#include "testing/writer/host_tensor.h"

namespace vrek::testing {

// The values of the box of `sizes` at `corner` that lie inside the tensor.
inline std::vector<double> window_values(const HostTensor& in, const Index& corner, const Dims& sizes) {
  std::vector<double> values;
  for_each_index(sizes, [&](Index at) {
    for (size_t axis = 0; axis < 4; ++axis) {
      at[axis] += corner[axis];
      if (at[axis] < 0 || at[axis] >= static_cast<int>(in.dims()[axis])) return;
    }
    values.push_back(in.value(at));
  });
  return values;
}

}  // namespace vrek::testing
