/*
 * Turns a graph into a Contender by loading it twice with different numbers of repeats of its last
 * ops. The longer graph becomes `run` and the shorter `overhead`, once the longer has been
 * executed and checked. By default they hold 65 and 33 runs of each timed op, and the difference
 * of 32 is the divisor.
 */
#include "bench/timed_ops.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace vrek::bench {
namespace {

using namespace testing;

// Each repetition writes the same outputs again.
GraphWriter with_repeats(GraphWriter graph, size_t op_count, int repeats, const RepeatInputs& inputs_of_repeat) {
  // A copy, because the loop adds ops to the graph whose list this is taken from.
  const std::vector<PlannedOp> timed(graph.plan().ops.end() - op_count, graph.plan().ops.end());
  for (int repeat = 0; repeat < repeats; ++repeat) {
    for (PlannedOp op : timed) {
      std::vector<OpOutput> outputs;
      for (TensorId output : op.outputs) outputs.emplace_back(graph.spec(output), Placement{.alias_of = output});
      // A repeat must not carry the id of the op that it copies.
      op.options.id.reset();
      graph.op_with_outputs(op.signature, outputs, inputs_of_repeat ? inputs_of_repeat(repeat, op.inputs) : op.inputs,
                            op.options);
    }
  }
  return graph;
}

std::function<void()> executor_of(const std::shared_ptr<Inspector>& inspector) {
  // Binding happens once, when the closure is made, so it is not timed.
  return [inspector, bindings = std::make_shared<Bindings>(inspector->bind())] {
    require(inspector->loaded().execute(*bindings) == 0, "the graph to execute");
  };
}

}  // namespace

Contender time_ops(const GraphWriter& graph, const std::function<void(const Inspection&)>& check, size_t op_count,
                   const LoadOptions& options, int repeats, const RepeatInputs& inputs_of_repeat) {
  const auto fewer = std::make_shared<Inspector>(with_repeats(graph, op_count, repeats, inputs_of_repeat), options);
  const auto more = std::make_shared<Inspector>(with_repeats(graph, op_count, 2 * repeats, inputs_of_repeat), options);
  const Inspection result = more->execute();
  require(result.status == 0, "status 0, not " + std::to_string(result.status));
  check(result);
  return {executor_of(more), executor_of(fewer), repeats};
}

Contender time_memcpy(size_t bytes) {
  const auto from = std::make_shared<GuardedBuffer>(ByteVector(bytes));
  const auto to = std::make_shared<GuardedBuffer>(ByteVector(bytes));
  return {[=] {
    std::memcpy(to->data(), from->data(), bytes);
    // Makes the compiler treat the copied bytes as read, so the memcpy cannot be dropped.
    benchmark::ClobberMemory();
  }};
}

}  // namespace vrek::bench
