// Runs one op that reads across the graph's boundary.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/harness/transfer_log.h"
#include "testing/op_statuses.h"

namespace vrek::testing {

inline constexpr int32_t kFailed = -1;

inline HostTensor input_selector(uint32_t number) { return HostTensor::shape({0, 0, 0, number}); }
inline HostTensor word(int32_t value) { return HostTensor::from_codes({"fi", {1, 1, 1, 1}}, {double(value)}); }

// `sources` are the graph's inputs.
inline OpRun run_with_inputs(const std::string& signature, const std::vector<TensorSpec>& outputs,
                             const std::vector<HostTensor>& operands, const std::vector<HostTensor>& sources,
                             LoadOptions options = {}) {
  GraphWriter graph;
  for (const HostTensor& source : sources) graph.declare_input(source.spec());
  std::vector<TensorId> ids;
  for (const HostTensor& operand : operands) ids.push_back(graph.preset(operand));
  const std::vector<TensorId> results = graph.op_with_outputs(signature, {outputs.begin(), outputs.end()}, ids);

  const Inspection inspection = Inspector(graph, std::move(options)).execute(sources);
  OpRun run{inspection.status};
  for (const TensorId result : results) run.outputs.push_back(inspection[result]);
  return run;
}

}  // namespace vrek::testing
