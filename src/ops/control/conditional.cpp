// If and Loop: control flow, as subgraphs queued on the graph that runs the op. A subgraph is named by its id less
// that of this graph, and queued entries run once this graph's lists are through, the last queued first.
//
// Every operand is the real value of its first element; offsets and counts are that value cut towards zero, so 2.9
// is 2 and -1.7 is -1, which names no subgraph. An operand without elements has no value, and the op fails with
// BadInput before it queues anything.

#include "kernels/arithmetic.h"
#include "ops_framework/foundation/reals.h"
#include "ops_framework/graph_handle.h"
#include "ops_framework/op_variants.h"

namespace kivra {
namespace {

constexpr int32_t kNoSubgraph = -1;

bool has_value(const Tensor& operand) { return operand.element_count() != 0; }

float real_operand(const Tensor& operand) { return Reals(operand).read(Index4()); }

// Saturating, and -1 for a NaN.
int32_t whole_operand(const Tensor& operand) { return truncate_to<int32_t>(real_operand(operand)); }

void queue_once(GraphHandle& graph, int32_t offset) {
  if (offset != kNoSubgraph) graph.enqueue_subgraph({offset, 1});
}

// The false branch for 0.0 and -0.0, the true one for anything else, NaN included; then the follow-on.
GraphStatus run_if(const Tensor& condition, const Tensor& on_true, const Tensor& on_false, const Tensor& follow_on,
                   GraphHandle& graph) {
  if (!has_value(condition) || !has_value(on_true) || !has_value(on_false) || !has_value(follow_on)) {
    return GraphStatus::BadInput;
  }
  queue_once(graph, whole_operand(follow_on));
  queue_once(graph, whole_operand(real_operand(condition) == 0.0f ? on_false : on_true));
  return GraphStatus::Ok;
}

// The body as iterations 1 to count, then the follow-on. One counted entry stands for all the iterations, so neither
// the stack nor memory grows with the count.
GraphStatus run_loop(const Tensor& count, const Tensor& body, const Tensor& follow_on, GraphHandle& graph) {
  if (!has_value(count) || !has_value(body) || !has_value(follow_on)) return GraphStatus::BadInput;
  queue_once(graph, whole_operand(follow_on));
  const int32_t iterations = whole_operand(count), body_offset = whole_operand(body);
  if (iterations > 0 && body_offset != kNoSubgraph) {
    graph.enqueue_subgraph({body_offset, 1, static_cast<uint32_t>(iterations)});
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<run_if>, {"If@t*4."}, op_flags::kVector},
    {op<run_loop>, {"Loop@t*3."}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
