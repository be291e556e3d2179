// Runs one op that reads across the graph's boundary.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/harness/transfer_log.h"
#include "testing/op_statuses.h"

namespace vrek::testing {

// Status of a refused contiguous copy, and of a one-hot lookup that meets a bad index.
inline constexpr int32_t kFailed = -1;

// The number counts the `sources` of run_with_inputs from 0 and sits in the last size of a shape.
inline HostTensor input_selector(uint32_t number) { return HostTensor::shape({0, 0, 0, number}); }
// A double holds any int32_t exactly, so the detour through codes loses nothing.
inline HostTensor word(int32_t value) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(value)}); }

// `sources` are the graph's inputs.
inline OpRun run_with_inputs(const std::string& signature, const std::vector<TensorSpec>& outputs,
                             const std::vector<HostTensor>& operands, const std::vector<HostTensor>& sources,
                             LoadOptions options = {}) {
  return run_at_boundary(signature, outputs, operands, sources, {}, std::move(options));
}

}  // namespace vrek::testing
