/*
 * Runs a graph's executions and answers what its ops ask of their handle. Each call of `execute`
 * builds one `Execution` and turns what it throws into a status. Ops that load into VTCM ask
 * `kept_in_vtcm` whether the copy can be skipped, which is considered only for bytes that
 * `holds_constants` finds, and report copies through `loaded_into_vtcm` to the writer of the
 * current execution.
 */
#include "graph/exec/executor.h"

#include <algorithm>

#include "graph/env/environment.h"
#include "graph/exec/execution.h"
#include "graph/exec/execution_writes.h"
#include "graph/exec/op_delay.h"
#include "graph/exec/op_exceptions.h"
#include "graph/exec/tensor_extents.h"
#include "graph/graph.h"
#include "graph/memory/callers_buffers.h"
#include "graph/memory/shared_memory_ledger.h"
#include "platform/power.h"
#include "tensors/tensor.h"

namespace kivra {
namespace {

// Bits of the option "io_dma_bypass".
constexpr int32_t kBypassInputs = 1;
constexpr int32_t kBypassOutputs = 2;

// A branch and its follow-on, or a whole loop and its follow-on, are two entries: room for a few such ops means that no
// execution allocates to queue them.
constexpr size_t kSubgraphRoom = 8;

}  // namespace

// `run_lists_` and `workers_` receive this executor while it is still being built, so their
// constructors must not use members that are declared after them.
Executor::Executor(Graph& graph, const MultiCoreInfo& cores)
    : graph_(graph),
      run_lists_(*this),
      workers_(*this),
      multicore_(graph.options(), cores.core_id, cores.num_cores),
      wurl_(graph),
      perf_(graph.options(), graph.ceng()) {
  subgraphs_.reserve(kSubgraphRoom);
  nn_os_init_perf_hysteresis(graph.options().perf_hysteresis);
}

Executor::~Executor() {
  os_deinit();
  nn_os_deinit_perf_hysteresis();
}

bool Executor::prepare_options(GraphOptions& options, const VelkorNNEnv& env) {
  options.enable_const_memgroups = false;
  // The rings come last because `&&` stops at the first refusal: options that the environment
  // turns down leave the records as they were.
  return serves_vxu(env, vxu_of(options)) && update_bkgrnd_worker_counts(options, env) && records_.apply(options);
}

void Executor::adopt_options(const GraphOptions& options) {
  if (options.op_delay_seed != 0 && !op_delay_) op_delay_ = std::make_unique<OpDelay>(options.op_delay_seed);
}

bool Executor::setup_vtcm(VelkorNNEnv& env, uint32_t needed, std::span<std::byte> backup, const Graph* root) {
  const std::optional<VtcmPlacement> placement = place_in_vtcm(options(), needed);
  if (!placement) return false;
  // Shared ownership keeps the word alive even if the root's executor is destroyed first.
  if (root) own_stop_word_ = root->executor().own_stop_word_;
  // With a root, `env` and `backup` go unused, since the slice comes out of the root's
  // reservation.
  if (!(root ? vtcm_.inherit(root->executor().vtcm_, *placement)
             : vtcm_.init(env, multicore_.core_id(), *placement, backup)))
    return false;
  // Its executions save the VTCM there as they yield, and read it back.
  if (vtcm_.saves_in_callers_buffer()) {
    CallersBuffers::claim(&vtcm_, graph_.id(), vtcm_.save_buffer(), BufferUse::kSavesVtcm);
  }
  return true;
}

GraphStatus Executor::execute(VelkorNNEnv& env, const MultiCoreInfo& cores, uint64_t call) {
  // The catcher and the execution both get this flag. Once it is raised the graph becomes
  // `SetupFailed`, whereas a failed status alone does not change the state here.
  std::atomic<bool> thrown = false;
  const GraphStatus status =
      catching_exceptions(thrown, [&] { return Execution(*this, env, cores, call, thrown).run(); });
  if (thrown.load(std::memory_order_relaxed)) graph_.set_state(GraphState::SetupFailed);
  return status;
}

void Executor::restore_prepared_dims() {
  // Read before the walk and stored after it, so that sizes which change while the walk is under
  // way still make the next call walk again.
  const uint64_t count = Tensor::run_time_dims_count();
  if (count == dims_count_seen_) return;
  for (Tensor* output : graph_.io().outputs()) output->restore_prepared_dims();
  for (const ListType list : kAllLists) {
    for (const RunListOp& entry : run_lists_[list].ops) {
      const uint32_t outputs = entry.op->num_inputs_outputs().outputs;
      for (uint32_t i = 0; i < outputs; ++i) {
        // Ops hand their outputs out as const; the graph owns them and may give them back their sizes.
        if (const Tensor* tensor = entry.op->get_input_output(i, false))
          const_cast<Tensor*>(tensor)->restore_prepared_dims();
      }
    }
  }
  dims_count_seen_ = count;
}

GraphStatus Executor::meet_other_cores(uint64_t call) {
  if (!options().spill_fill_instead_of_multicast) return GraphStatus::Ok;
  return multicore_.start_together(*own_stop_word_, call);
}

void Executor::refuse_other_cores() {
  if (options().spill_fill_instead_of_multicast) multicore_.refuse_start();
}

void Executor::trigger_abort() {
  own_stop_word_->abort();
  KIVRA_INFO("graph", 4318, "%u: Abort triggered.\n", graph_.id());
}

void Executor::request_yield() {
  own_stop_word_->raise(StopWord::kYield);
  KIVRA_INFO("graph", 4290, "g%u: Background yield requested.\n", graph_.id());
}

// The lock covers the lookup only, not the use of the id. An `unordered_map` keeps references to
// its elements valid as it grows, so the answer outlives the lock. The first request for a slot
// creates its entry.
dma_id_t& Executor::dma_checkpoint(uint32_t slot) {
  const std::lock_guard lock(dma_checkpoints_mutex_);
  return dma_checkpoints_[slot];
}

const PoolTable& Executor::pools() const { return graph_.allocator(); }

const GraphOptions& Executor::options() const { return graph_.options(); }

bool Executor::input_dma_uses_bypass() const { return (options().io_dma_bypass & kBypassInputs) != 0; }

// The option's bit is not enough here: with `io_dma_bypass` at 2 or 3, the graph's traits must
// have the mode as well. For inputs the bit alone decides.
bool Executor::output_dma_uses_bypass() const {
  return (options().io_dma_bypass & kBypassOutputs) && (graph_.traits().modes & GraphTraits::kModeOutputDmaBypass);
}

Tensor* Executor::get_input_output_tensor(int32_t index, bool input) const {
  return graph_.io().get_input_output_tensor(index, input);
}

Tensor* Executor::get_persistent_state_tensor(int32_t index) const {
  return graph_.io().get_persistent_state_tensor(index);
}

// The range must fit inside a single pool; one that runs from a constant pool into its neighbour
// is not found by the first test.
bool Executor::holds_constants(const void* from, size_t bytes) const {
  return std::ranges::any_of(
             graph_.allocator().pools(),
             [&](const fa::PoolDesc& pool) { return pool.is_constant() && fa::lies_in(pool.memory(), from, bytes); }) ||
         prepared_constants_.made(from, bytes);
}

bool Executor::holds_constant(const Tensor& tensor) const {
  // `constant` starts out true, so a tensor that yields no extents would pass if `stored` did not
  // rule it out. Once one extent fails, the lookups for the rest are skipped.
  bool constant = true, stored = false;
  for_each_extent(tensor, [&](Extent extent) {
    const std::span<const std::byte> bytes = as_bytes(extent);
    constant = constant && holds_constants(bytes.data(), bytes.size());
    stored = true;
  });
  // A block without memory, as a graph input has before it is bound, is no constant either.
  return stored && constant && std::ranges::all_of(tensor.blocks(), is_assigned);
}

KeptCopy Executor::kept_in_vtcm(const void* to, const void* from, size_t bytes) const {
  // Bytes that may differ from one execution to the next, such as an input's, are loaded every time.
  return holds_constants(from, bytes) ? cached_weights_.copy_to(graph_.id(), to, from, bytes) : KeptCopy::kNeeded;
}

void Executor::loaded_into_vtcm(const void* to, const void* from, size_t bytes) {
  // `writes_` is null outside an execution, and the load then goes unrecorded.
  if (writes_) writes_->copied(static_cast<const std::byte*>(to), static_cast<const std::byte*>(from), bytes);
}

void Executor::do_random_op_delay() {
  if (op_delay_) op_delay_->pause();
}

void Executor::mark_for_recompile(const Executable& op) { graph_.recompile_list().mark(op); }

bool Executor::in_deferred_compile_pass() const { return graph_.recompile_list().in_deferred_compile_pass(); }

}  // namespace kivra
