// The op of the packages that these tests build, run once in a graph of its own.
#pragma once

#include "testing/harness/inspector.h"

namespace vrek::testing {

// Whether "counter::square" answers the squares of three values.
inline bool countersOpSquares() {
  const TensorSpec floats{"ff", {1, 1, 1, 3}};
  const OpRun run = run_op("counter::square", {floats}, {HostTensor::from_values(floats, {1, -2, 3})},
                           {.list = RunList::kVector, .slices = 1, .variadic = true});
  return run.status == 0 && run.output().values() == std::vector<double>{1, 4, 9};
}

}  // namespace vrek::testing
