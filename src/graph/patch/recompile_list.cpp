#include "graph/patch/recompile_list.h"

#include <algorithm>
#include <future>

#include "graph/graph.h"
#include "platform/log.h"
#include "platform/scope_guard.h"

namespace kivra {
namespace {

constexpr size_t kRecompileThreads = 6;

}  // namespace

void RecompileList::mark(const Executable& op) {
  if (recompiling_) return;
  const std::lock_guard lock(ops_mutex_);
  ops_.push_back(&op);
}

void RecompileList::compile_only_marked_for_recompile(GraphHandle& graph) {
  const std::lock_guard lock(ops_mutex_);
  recompiling_ = true;
  const ScopeGuard done([this] { recompiling_ = false; });

  // An op that marked itself twice must not be compiled by two threads at once.
  std::ranges::sort(ops_);
  ops_.erase(std::unique(ops_.begin(), ops_.end()), ops_.end());

  const auto compile_share = [&](size_t first) {
    for (size_t i = first; i < ops_.size(); i += kRecompileThreads) {
      if (ops_[i]->check_constraint_for_recompile(graph)) ops_[i]->compile(graph);
    }
  };
  std::vector<std::future<void>> shares;
  for (size_t first = 0; first < std::min(kRecompileThreads, ops_.size()); ++first) {
    shares.push_back(std::async(std::launch::async, compile_share, first));
  }
  for (std::future<void>& share : shares) share.get();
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
