/*
 * Turns the ops of each list into entries and resets the lists for each execution. Compiling goes
 * through `compile_init`, then `compile` over ranges, then `compile_finish`, which alone changes
 * the positions of entries. From then on one index means the same op in `ops`, `entries` and
 * `trace`.
 */
#include "graph/exec/run_lists.h"

#include <algorithm>
#include <stdexcept>

#include "options/graph_options.h"
#include "platform/log.h"

namespace kivra {
namespace {

bool has_nothing_to_do(const CompiledOp& call) { return call.function == Executable::no_op_function; }

// Closes the gaps in place and keeps the order. For ops A, B, C where B is idle, `kept` ends at 2,
// the list holds A, C, and `idle_ops` gets (1, B).
void drop_idle_ops(RunListSet& list) {
  size_t kept = 0;
  for (size_t i = 0; i < list.ops.size(); ++i) {
    if (has_nothing_to_do(list.entries[i].call)) {
      list.idle_ops.emplace_back(i, list.ops[i]);
      continue;
    }
    list.ops[kept] = list.ops[i];
    list.entries[kept] = list.entries[i];
    ++kept;
  }
  list.ops.resize(kept);
  list.entries.resize(kept);
}

}  // namespace

bool debugs_ops(const GraphOptions& options) {
  return options.op_debug || options.op_debug_data_hash || options.op_delay_seed != 0;
}

void RunLists::compile_init() {
  // Every place starts as a no-op, so one that no `compile` call reaches is dropped as idle.
  for (RunListSet& list : lists_) list.entries.assign(list.ops.size(), {.call = Executable::kNoOp});
}

size_t RunLists::compile(ListType type, size_t first, size_t end) {
  RunListSet& list = (*this)[type];
  if (end > list.entries.size()) throw std::out_of_range("vector");

  const bool debug = debugs_ops(graph_.options());
  size_t idle = 0;
  for (size_t i = first; i < end; ++i) {
    const RunListOp& op = list.ops[i];
    RunListEntry& entry = list.entries[i];
    entry = {op.op->compile_for_list(graph_, type), checkpoints_.find(op.gate), checkpoints_.find(op.done)};
    // Idle ops must stay unwrapped: `drop_idle_ops` knows them by their function, which the debug
    // hook would hide.
    if (has_nothing_to_do(entry.call)) {
      ++idle;
    } else if (debug) {
      entry.call = wrap_for_debugging(entry.call, op, type);
    }
  }
  return idle;
}

CompiledOp RunLists::wrap_for_debugging(CompiledOp call, const RunListOp& op, ListType list) {
  const std::lock_guard lock(debug_records_mutex_);
  // The hook keeps a pointer to its record, so the records sit in a deque, where adding at the
  // back moves none of the earlier ones. The lock is for ranges compiled on several threads.
  debug_records_.push_back({call, op.op, list, {op.id, op.gate, op.done}});
  return {debug_op_hook, &debug_records_.back()};
}

GraphStatus RunLists::compile_finish() {
  std::array<size_t, kListCount> sizes{};
  for (size_t type = 0; type < kListCount; ++type) {
    RunListSet& list = lists_[type];
    // Must come before the trace is sized, for the buffers get one place for each entry that is
    // left.
    drop_idle_ops(list);
    list.trace.assign(list.entries.size(), {});
    sizes[type] = list.entries.size();
  }
  trace_.size_like(sizes);
  if (graph_.options().chkpt_check) {
    if (const GraphStatus status = validate_checkpoint_accounting(*this); failed(status)) return status;
  }

  // Nothing else would tell the main list that a worker's entry has run.
  for (const ListType type : kBackgroundLists) {
    if (std::ranges::any_of((*this)[type].entries, [](const RunListEntry& entry) { return !entry.done; })) {
      return KIVRA_FAIL(GraphStatus::Failed, "graph", 1290, "An entry of a background list has no done checkpoint\n");
    }
  }
  return GraphStatus::Ok;
}

GraphStatus RunLists::compile() {
  compile_init();
  for (const ListType type : kAllLists) compile(type, 0, (*this)[type].ops.size());
  return compile_finish();
}

void RunLists::rewind() {
  checkpoints_.reload();
  for (RunListSet& list : lists_) list.index.store(0, std::memory_order_relaxed);
}

void RunLists::publish_trace(GraphStatus status) {
  std::array<std::vector<EntryTrace>*, kListCount> written{};
  std::array<uint32_t, kListCount> ran{};
  for (size_t type = 0; type < kListCount; ++type) {
    written[type] = &lists_[type].trace;
    // The index doubles as the number of entries that ran, so this has to happen before `rewind`
    // sets it back to 0.
    ran[type] = lists_[type].index.load(std::memory_order_relaxed);
  }
  trace_.publish(status, written, ran);
}

}  // namespace kivra
