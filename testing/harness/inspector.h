// Runs a graph so that every tensor in it can be set beforehand and looked at afterwards, whatever its type, padding
// and place. The whole of VTCM and of the main pool come in as two more graph inputs and leave as two more outputs.
//
//   const OpRun run = run_op("Relu@CB*2", {spec}, {HostTensor::random(spec, 1)});
//
//   GraphWriter graph;
//   const TensorId sum = graph.op("Add@fB*3", spec, {graph.preset(a), graph.preset(b)});
//   const Inspection run = inspect(graph);
//   run[sum].largest_error(...)
//
// Outputs start out poisoned. A write that lands in no tensor makes the run throw std::runtime_error, whether the
// execution succeeds or fails.
#pragma once

#include <string>
#include <vector>

#include "testing/harness/loaded_graph.h"
#include "testing/writer/graph_writer.h"

namespace vrek::testing {

class Inspection {
 public:
  // A tensor of working memory as the execution left it, padding and all, whether it succeeded or failed.
  HostTensor operator[](TensorId id) const;

  int32_t status;                   // Of the load if that failed, else of the execution.
  std::vector<HostTensor> outputs;  // The graph's own.

 private:
  friend class Inspector;
  GraphPlan plan_;
};

// For a graph that is executed more than once, or changed in between. Working memory starts afresh each time.
class Inspector {
 public:
  explicit Inspector(const GraphWriter& graph, LoadOptions options = {}, const Encoding& encoding = {});

  Inspection execute(std::vector<HostTensor> inputs = {}) const;
  // The same over the working memory of another graph of this one's layout: one that differs from it only in the
  // values that its working memory starts with.
  Inspection execute_over(const GraphPlan& working, std::vector<HostTensor> inputs = {}) const;

  // For executing without looking.
  Bindings bind(std::vector<HostTensor> inputs = {}) const;
  const LoadedGraph& loaded() const { return loaded_; }

 private:
  Bindings bind_over(const GraphPlan& working, std::vector<HostTensor> inputs) const;
  // The working pools as a failed execution left them, into `plan`'s images.
  void read_pools_in_place(GraphPlan& plan) const;

  GraphPlan plan_;
  LoadedGraph loaded_;
};

inline Inspection inspect(const GraphWriter& graph, std::vector<HostTensor> inputs = {}) {
  return Inspector(graph).execute(std::move(inputs));
}

struct OpRun {
  int32_t status;
  std::vector<HostTensor> outputs;

  const HostTensor& output() const { return outputs.front(); }
};

// Runs one op. The blocks of its inputs are scattered, and inputs must come through unchanged.
OpRun run_op(const std::string& signature, const std::vector<TensorSpec>& outputs,
             const std::vector<HostTensor>& inputs, const OpOptions& options = {});

// Runs one op at the graph's boundary: `sources` are the graph's inputs, and each of `destinations` is a graph output
// whose selector follows `operands`. The run's outputs are the op's, then the graph's.
OpRun run_at_boundary(const std::string& signature, const std::vector<TensorSpec>& outputs,
                      const std::vector<HostTensor>& operands, const std::vector<HostTensor>& sources,
                      const std::vector<TensorSpec>& destinations = {}, LoadOptions load = {},
                      const OpOptions& options = {});

}  // namespace vrek::testing
