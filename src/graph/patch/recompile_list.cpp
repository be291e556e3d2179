#include "graph/patch/recompile_list.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <string>

#include "graph/graph.h"
#include "ops_framework/op.h"
#include "platform/log.h"
#include "platform/scope_guard.h"
#include "platform/thread.h"

namespace kivra {
namespace {

constexpr size_t kRecompileThreads = 6;

}  // namespace

bool reads_any(const Executable& executable, const std::function<bool(const Tensor&)>& holds) {
  const auto* op = dynamic_cast<const Op*>(&executable);
  if (op == nullptr) return true;
  for (uint32_t i = 0; i < op->num_inputs_outputs().inputs; ++i) {
    const Tensor* input = op->get_input_output(i, true);
    if (input != nullptr && holds(*input)) return true;
  }
  return false;
}

void RecompileList::mark(const Executable& op) {
  if (recompiling_) return;
  const std::lock_guard lock(ops_mutex_);
  ops_.push_back(&op);
}

void RecompileList::compile_only_marked_for_recompile(GraphHandle& graph) {
  compile_marked_for_recompile(graph, [](const Executable&) { return true; });
}

void RecompileList::compile_marked_for_recompile(GraphHandle& graph,
                                                 const std::function<bool(const Executable&)>& wanted) {
  std::vector<const Executable*> marked;
  {
    const std::lock_guard lock(ops_mutex_);
    // An op that marked itself twice must not be compiled by two threads at once.
    std::ranges::sort(ops_);
    ops_.erase(std::unique(ops_.begin(), ops_.end()), ops_.end());
    marked = ops_;
  }
  // Asked outside the list's lock, since the question may take locks of its own, such as that of the weights that
  // patches wrote in place.
  std::vector<const Executable*> chosen;
  std::ranges::copy_if(marked, std::back_inserter(chosen), [&](const Executable* op) { return wanted(*op); });

  const std::lock_guard lock(ops_mutex_);
  recompiling_ = true;
  const ScopeGuard done([this] { recompiling_ = false; });

  const auto compile_share = [&](size_t first) {
    for (size_t i = first; i < chosen.size(); i += kRecompileThreads) {
      if (chosen[i]->check_constraint_for_recompile(graph)) chosen[i]->compile(graph);
    }
  };
  // The shares' threads work for this call: a log callback's call on one of them that needs what the caller holds is
  // refused rather than waiting for the join below.
  const size_t share_count = std::min(kRecompileThreads, chosen.size());
  std::vector<std::exception_ptr> failures(share_count);
  {
    std::vector<Thread> shares(share_count);
    for (size_t first = 0; first < share_count; ++first) {
      const auto share = [&, first] {
        try {
          compile_share(first);
        } catch (...) {
          failures[first] = std::current_exception();
        }
      };
      if (shares[first].start("thr_recompile_" + std::to_string(first), {}, share, ThreadWork::kForThisCall) != 0) {
        share();
      }
    }
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

void RecompileList::compile_marked_readers_of(GraphHandle& graph, std::span<const Tensor* const> tensors) {
  if (tensors.empty()) return;
  compile_marked_for_recompile(graph, [&](const Executable& op) {
    return reads_any(op, [&](const Tensor& tensor) { return std::ranges::find(tensors, &tensor) != tensors.end(); });
  });
}

bool RecompileList::run_deferred_compile_pass(Graph& graph) {
  const std::lock_guard lock(deferred_pass_mutex_);
  if (graph.state() != GraphState::DeferredCompilesPending) {
    return KIVRA_FAIL(false, "graph", 1495, "Cannot run deferred compile pass in current graph state\n");
  }
  in_deferred_pass_ = true;
  const ScopeGuard done([this] { in_deferred_pass_ = false; });
  compile_only_marked_for_recompile(graph.executor());
  graph.set_state(GraphState::Ready);
  return true;
}

}  // namespace kivra
