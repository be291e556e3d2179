/*
 * Builds a graph from option pairs and keeps its own options, the executor's and the published
 * ones in step. A changed option is tried on a copy and adopted only if both the option parser and
 * the executor accept it. The graph's state is turned into the status that callers see.
 */
#include "graph/graph.h"

#include "platform/log.h"

namespace kivra {
namespace {

GraphOptions initial_options(std::span<const optionpair> pairs) {
  GraphOptions options;
  for (const optionpair& pair : pairs) {
    // A pair that lacks its name or value is skipped, and the pairs after it still apply.
    if (pair.name != nullptr && pair.value != nullptr) options.set_by_name(pair.name, pair.value);
  }
  return options;
}

GraphStatus status_of(GraphState state) {
  switch (state) {
    case GraphState::Constructed:
    case GraphState::Ready:
    case GraphState::DeferredCompilesPending:
      return GraphStatus::Ok;
    case GraphState::VtcmTooSmall:
      return GraphStatus::VtcmTooSmall;
    case GraphState::OutOfMemory:
      return GraphStatus::OutOfMemory;
    case GraphState::BadSerializedData:
      return GraphStatus::BadSerializedData;
    case GraphState::InitAborted:
      return GraphStatus::Aborted;
    // Leaves the switch for the general failure below, as a value outside the enum would.
    case GraphState::SetupFailed:
      break;
  }
  return GraphStatus::Failed;
}

}  // namespace

Graph::Graph(const VelkorNNEnv& env, const MultiCoreInfo& cores, uint32_t id, std::span<const optionpair> options)
    : id_(id), options_(initial_options(options)), executor_(*this, cores) {
  if (executor_.prepare_options(options_, env)) {
    executor_.adopt_options(options_);
  } else {
    state_ = GraphState::SetupFailed;
  }
  publish_options();
}

Graph::~Graph() {
  KIVRA_DEBUG("graph", 346, "Destroying graph, graph name: %s\n", name_.c_str());
  // Clears the pointer that leads to this child, so that its holder is not left with the address
  // of a destroyed graph.
  if (is_child()) *child_ = nullptr;
}

GraphStatus Graph::get_status() const {
  const GraphStatus status = status_of(state_);
  KIVRA_DEBUG("graph", 2947, "graph status %d with state %d\n", static_cast<int>(status), static_cast<int>(state_));
  return status;
}

int32_t Graph::set_option_item(const VelkorNNEnv& env, const char* name, const std::string& value) {
  GraphOptions judged;
  if (const int32_t refused = judge_option(env, name, value, judged)) return refused;
  adopt_options(std::move(judged));
  return 0;
}

// Leaves `options_` untouched whatever the answer. `judged` is fit for `adopt_options` only after
// a 0, as a refusal by the executor comes when the new value is already in it.
int32_t Graph::judge_option(const VelkorNNEnv& env, const char* name, const std::string& value, GraphOptions& judged) {
  judged = options_;
  if (const int32_t refused = judged.set_by_name(name, value)) return refused;
  return executor_.prepare_options(judged, env) ? 0 : -1;
}

// What may throw comes first, so that the graph keeps its options whole where it does.
void Graph::adopt_options(GraphOptions&& judged) {
  executor_.adopt_options(judged);
  published_options_.publish(judged);
  // The move comes last because both calls above still read `judged`.
  options_ = std::move(judged);
}

void Graph::set_moe_demand_paging(int32_t va_alignment) {
  options_.moe_demand_paging = true;
  options_.moe_va_alignment = va_alignment;
  publish_options();
}

}  // namespace kivra
