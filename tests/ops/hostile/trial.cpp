/*
 * Runs one op in a small graph of its own, between an op that forbids the pools' memory outside
 * the planned tensors and one that allows it again, and collects status, outputs and probed
 * elements. In the other direction, trials_of takes a working graph apart into one trial per op.
 * The fence and probe ops get only tensors as arguments, so the plan, the fence and the probed
 * elements live in globals. Runs must therefore not overlap, and the plan must be set before each
 * one.
 */
#include "tests/ops/hostile/trial.h"

#include <sanitizer/asan_interface.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <ostream>
#include <utility>

#include "ops_framework/op_variants.h"
#include "platform/align.h"
#include "tensors/tensor.h"
#include "testing/harness/inspector.h"

namespace vrek::testing {
namespace {

// To the sanitizer a pool is one allocation. So an op before the one on trial forbids all of it but the operands, and
// an op behind it opens it again.
class Fence {
 public:
  ~Fence() { open(); }

  void close(const GraphPlan& plan, PoolId pool, const void* base) {
    pools_.emplace_back(static_cast<const uint8_t*>(base), plan.pool(pool).image.size());
    // The whole pool is forbidden first and the planned blocks are opened after, since the reverse
    // order would close them again. Without the address sanitizer these macros do nothing, and a
    // run loses this check.
    ASAN_POISON_MEMORY_REGION(base, pools_.back().size());
    for (const PlannedTensor& tensor : plan.tensors) {
      if (tensor.pool != pool) continue;
      // A tensor may be scattered over several blocks, and each is opened by itself, so the gaps
      // between them stay forbidden.
      for (uint32_t offset : tensor.block_offsets) {
        ASAN_UNPOISON_MEMORY_REGION(&pools_.back()[offset], tensor.geometry.block_bytes());
      }
    }
  }

  void open() {
    for (std::span<const uint8_t> pool : pools_) ASAN_UNPOISON_MEMORY_REGION(pool.data(), pool.size());
    // With the list empty, another call does nothing, so opening twice does no harm.
    pools_.clear();
  }

 private:
  std::vector<std::span<const uint8_t>> pools_;
};

Fence fence;
// Not owned. It points into the graph of the latest run and is valid only as long as that graph.
const GraphPlan* plan_on_trial;

// Each argument is a variable at offset 0 of its pool, so its address is the base from which the
// plan's offsets count. The order must match the loop over pools in trial_graph.
void close_fence(const kivra::Tensor& vtcm_start, const kivra::Tensor& main_start,
                 const kivra::Tensor& constants_start) {
  fence.close(*plan_on_trial, PoolId::kVtcm, vtcm_start.raw_data());
  fence.close(*plan_on_trial, PoolId::kMain, main_start.raw_data());
  fence.close(*plan_on_trial, PoolId::kConstants, constants_start.raw_data());
}

void open_fence(const kivra::Tensor&) { fence.open(); }

// The elements of each output of the op on trial, as the probes after it find them.
std::vector<ProbedOutput> probed_outputs;

void probe_output(const kivra::Tensor& output) {
  // Each probe appends one entry, so the entries follow the order of the outputs.
  ProbedOutput& probed = probed_outputs.emplace_back();
  probed.dims.assign(output.dims().begin(), output.dims().end());
  if (output.total_storage_bytes() == 0) return;  // sizes alone: no elements to read
  probed.element_bytes = output.element_bytes();
  for (size_t i = 0; i < output.element_count(); ++i) {
    // The address is asked for element by element, because neighbours in the dims need not be
    // neighbours in storage.
    const auto* element = static_cast<const uint8_t*>(output.element_addr(i));
    probed.elements.insert(probed.elements.end(), element, element + output.element_bytes());
  }
}

constexpr kivra::OpVariant kVariants[] = {
    {kivra::op<close_fence>, {"Fence.close@t*3"}},
    {kivra::op<open_fence>, {"Fence.open@t"}},
    {kivra::op<probe_output>, {"Probe.output@t"}},
};
// Registers the ops during static initialization, before trial_graph refers to them by signature.
const kivra::OpRegistration kRegistration(kVariants);

// Flat inputs in main memory are constants, so that compile steps see their contents.
PoolId pool_of(const Geometry& geometry, bool writable) {
  const PoolId pool = geometry.is_in_vtcm() ? PoolId::kVtcm : PoolId::kMain;
  // An input that the op writes in place must stay out of the constants, even if it is flat.
  const bool constant = !writable && pool == PoolId::kMain && geometry.kind() == Geometry::Kind::kContiguous;
  return constant ? PoolId::kConstants : pool;
}

TensorId add_input(GraphWriter& graph, const HostTensor& data, bool writable, uint32_t skew) {
  const Geometry& geometry = data.geometry();
  const PoolId pool = pool_of(geometry, writable);
  // Starts at the next multiple of 2048 past what the pool holds, plus the skew: with 5000 bytes
  // in the pool and a skew of 64, at 6144 + 64 = 6208. Bytes skipped this way belong to no tensor,
  // so the fence keeps them forbidden.
  const size_t offset = kivra::round_up(graph.plan().pool(pool).image.size(), 2048) + skew;
  return graph.preset(data, {.pool = pool, .scattered = true, .offset = offset});
}

bool can_share_storage(const Geometry& a, const Geometry& b) {
  // Dims and types may differ, as long as the blocks match in kind, size and number.
  return a.kind() == b.kind() && a.block_bytes() == b.block_bytes() && a.block_count() == b.block_count();
}

std::vector<TensorId> add_op(GraphWriter& graph, const Trial& trial) {
  // Inputs are placed before outputs, although the trial lists outputs first, because the first
  // output may need the first input's storage.
  std::vector<TensorId> inputs;
  for (size_t i = trial.output_count; i < trial.operands.size(); ++i) {
    inputs.push_back(add_input(graph, trial.operands[i], trial.in_place && inputs.empty(), trial.skew));
  }
  std::vector<OpOutput> outputs;
  for (size_t i = 0; i < trial.output_count; ++i) {
    const HostTensor& output = trial.operands[i];
    const bool shares = trial.in_place && i == 0 && !inputs.empty() &&
                        can_share_storage(output.geometry(), graph.plan().tensor(inputs[0]).geometry);
    // The trial's own bytes for an output are not used. Its storage starts with the fill byte
    // throughout, so what the op left unwritten shows as that byte.
    HostTensor blank(output.spec());
    std::ranges::fill(blank.storage(), trial.output_fill);
    const TensorId storage = shares ? inputs[0] : add_input(graph, blank, true, trial.skew);
    // Even an output that shares nothing is an alias, of the blank placed for it, which is how it
    // comes to hold known bytes before the op runs.
    outputs.emplace_back(output.spec(), Placement{.alias_of = storage});
  }
  return graph.op_with_outputs(trial.signature, outputs, inputs, trial.options);
}

}  // namespace

std::vector<Trial> trials_of(const GraphWriter& graph) {
  const GraphPlan& plan = graph.plan();
  std::vector<TensorSpec> boundary;
  std::vector<HostTensor> inputs;
  for (TensorId input : plan.inputs) {
    boundary.push_back(graph.spec(input));
    inputs.push_back(HostTensor::random(graph.spec(input), 1));
  }
  const Inspection run = inspect(graph, inputs);
  if (run.status != 0) throw std::runtime_error("the graph does not work");

  const auto operand = [&](TensorId id) {
    const PlannedTensor& tensor = plan.tensor(id);
    if (tensor.geometry.kind() != Geometry::Kind::kScalar) return run[id];
    // A scalar's value is kept in the plan itself, so its four bytes come from there and not from
    // the run.
    return HostTensor::from_storage(tensor.spec, {reinterpret_cast<const uint8_t*>(&tensor.scalar_bits), 4});
  };
  std::vector<Trial> trials;
  for (const PlannedOp& op : plan.ops) {
    Trial& trial = trials.emplace_back(Trial{op.signature, op.outputs.size(), {}, boundary});
    // Only this option carries over, and the others take their defaults.
    trial.options.variadic = op.options.variadic;
    for (TensorId id : op.outputs) trial.operands.push_back(operand(id));
    for (TensorId id : op.inputs) trial.operands.push_back(operand(id));
    // In place means that the first output and first input have the same list of block offsets.
    trial.in_place = !op.outputs.empty() && !op.inputs.empty() &&
                     plan.tensor(op.outputs[0]).block_offsets == plan.tensor(op.inputs[0]).block_offsets;
  }
  return trials;
}

bool in_working_memory(const Trial& trial, size_t operand) {
  const bool first_input = operand == trial.output_count;
  const Geometry& geometry = trial.operands.at(operand).geometry();
  // Must choose the pool just as add_op does, down to treating only the first input of an in-place
  // trial as writable.
  return operand >= trial.output_count && geometry.kind() != Geometry::Kind::kScalar &&
         pool_of(geometry, trial.in_place && first_input) != PoolId::kConstants;
}

bool succeeds(const Trial& trial) { return status_of(trial) == 0; }

int32_t status_of(const Trial& trial) { return outcome_of(trial).status; }

namespace {

// The graph that runs a trial's op between fences; `outputs` receives its outputs, `inputs` the graph's own inputs.
GraphWriter trial_graph(const Trial& trial, std::vector<TensorId>& outputs, std::vector<HostTensor>& inputs) {
  GraphWriter graph;
  for (const TensorSpec& spec : trial.boundary) {
    graph.declare_input(spec);
    graph.declare_output(spec);
    graph.declare_persistent_state(spec);
    inputs.emplace_back(spec);
  }
  std::vector<TensorId> pool_starts;
  for (PoolId pool : {PoolId::kVtcm, PoolId::kMain, PoolId::kConstants}) {
    // These variables come before the operands, so add_input finds the pools already begun and
    // places the operands behind them.
    pool_starts.push_back(graph.variable({"fB", {1, 1, 1, 1}}, {.pool = pool, .offset = 0}));
  }
  // The graph's order matters: anything between the two fence ops may touch only planned blocks,
  // so the op on trial stands there alone and the probes follow the opening.
  graph.op_with_outputs("Fence.close@t*3", {}, pool_starts);
  outputs = add_op(graph, trial);
  graph.op_with_outputs("Fence.open@t", {}, {pool_starts[0]});
  if (trial.probe_outputs) {
    for (TensorId output : outputs) graph.op_with_outputs("Probe.output@t", {}, {output});
  }
  return graph;
}

Outcome outcome_of(const Inspector& inspector, const GraphWriter& graph, const std::vector<TensorId>& outputs,
                   std::vector<HostTensor> inputs) {
  plan_on_trial = &graph.plan();
  probed_outputs.clear();
  const Inspection run = inspector.execute_over(graph.plan(), std::move(inputs));
  // If the op on trial fails, the op that opens the fence may not get its turn, and the pools
  // would stay forbidden to whatever uses that memory next.
  fence.open();
  // The exchange hands over the probed elements and leaves the global empty for the next run.
  Outcome outcome{run.status, {}, std::exchange(probed_outputs, {})};
  for (TensorId output : outputs) outcome.outputs.push_back(run[output]);
  return outcome;
}

}  // namespace

Outcome outcome_of(const Trial& trial) {
  std::vector<TensorId> outputs;
  std::vector<HostTensor> inputs;
  // The graph stays in scope through the run, as plan_on_trial points into it.
  const GraphWriter graph = trial_graph(trial, outputs, inputs);
  const Inspector inspector(graph, {.options = {{"perf_hysteresis", "0"}}});  // Spares a thread for each load.
  return outcome_of(inspector, graph, outputs, std::move(inputs));
}

Outcome outcome_after(const Trial& first, const Trial& second) {
  std::vector<TensorId> outputs, second_outputs;
  std::vector<HostTensor> inputs, second_inputs;
  const GraphWriter graph = trial_graph(first, outputs, inputs);
  const GraphWriter second_graph = trial_graph(second, second_outputs, second_inputs);
  const Inspector inspector(graph, {.options = {{"perf_hysteresis", "0"}}});
  // Run only for the state it leaves in the inspector, and its outcome is dropped, even a failure.
  outcome_of(inspector, graph, outputs, inputs);
  // The inspector was loaded from the first graph, so the second supplies only its plan, with the
  // new values, and its output ids. This works because the two trials lay out their tensors alike.
  return outcome_of(inspector, second_graph, second_outputs, std::move(second_inputs));
}

std::ostream& operator<<(std::ostream& out, const Trial& trial) { return describe(out, trial, 8); }

std::ostream& describe(std::ostream& out, const Trial& trial, size_t words_shown) {
  out << fmt::format("{}, {} slices, in place {}, skew {}\n", trial.signature, trial.options.slices, trial.in_place,
                     trial.skew);
  for (const HostTensor& operand : trial.operands) {
    const TensorSpec& spec = operand.spec();
    std::vector<uint32_t> words = operand.storage_as<uint32_t>();
    // All or nothing: with a limit of 8, an operand of nine words shows none of them, not the
    // first eight.
    if (words.size() > words_shown) words.clear();
    out << fmt::format("  {} {} pad {} extent {} offset {} step {} words {:x}\n", spec.type, spec.dims, spec.pad,
                       spec.extent, spec.quant.offset, spec.quant.step, fmt::join(words, " "));
  }
  return out;
}

}  // namespace vrek::testing
