/*
 * Walks run lists: each entry waits for its gate, runs, leaves its times in the trace and counts
 * its done checkpoint down. A thread that has a list to itself keeps the index in a local
 * variable, while threads that share one claim entries by a compare-exchange on the list's index.
 * Gates are read with acquire and checkpoints written with release, so an entry that finds its
 * gate at 0 sees what the entries counted there have written.
 */
#include "graph/exec/list_executors.h"

#include <optional>

#include "graph/exec/op_exceptions.h"
#include "ops_framework/exclusive_state.h"
#include "platform/lock_order.h"
#include "platform/scope_guard.h"
#include "sim/clock.h"

using namespace kivra;

namespace {

// The counter is cut to 32 bits, and unsigned subtraction still gives the right span across one
// wrap: from 0xFFFFFFF0 to 0x10 is 32 cycles.
uint32_t cycles_now() { return static_cast<uint32_t>(velkor_cycle_count()); }

// An entry without a gate reads as 0, which is open.
Checkpoint gate_value(const RunListEntry& entry) {
  return entry.gate ? std::atomic_ref(*entry.gate).load(std::memory_order_acquire) : 0;
}

// Answers nothing once the gate is open, or else the status with which to leave the list.
std::optional<GraphStatus> wait_at_gate(const RunListEntry& entry, const StopWord& stop) {
  Checkpoint value = gate_value(entry);
  if (value == 0) return std::nullopt;
  // For jobs of this execution, which hold what it holds.
  const Polling polling({LockRank::kLeaf, lock_order::kAfterEveryKey, &entry, "a gate of a run list"});
  for (; value != 0; value = gate_value(entry)) {
    // Tested before the stop word, so an underflow is reported even when the list is being
    // stopped.
    if (value < 0) return GraphStatus::CheckpointUnderflow;
    if (stop.any()) return GraphStatus::Ok;
    polling.pause();
  }
  return std::nullopt;
}

// Never takes a checkpoint below zero: 1 becomes 0 and answers true, while 0 stays and answers
// false. A failed exchange reloads `value`, so the test is repeated on the fresh count.
bool count_down(Checkpoint& checkpoint) {
  const std::atomic_ref counter(checkpoint);
  Checkpoint value = counter.load(std::memory_order_relaxed);
  do {
    if (value <= 0) return false;
  } while (!counter.compare_exchange_weak(value, value - 1, std::memory_order_release, std::memory_order_relaxed));
  return true;
}

// Usually nothing else counts the checkpoint down, and a store is much cheaper than an atomic subtraction.
void count_down_to_zero(Checkpoint& checkpoint) {
  const std::atomic_ref counter(checkpoint);
  // At 3, other threads may be counting too, and the subtraction leaves 2. At 1 only this count is
  // left, so the store loses nobody's. The acquire is needed because a plain store does not carry
  // on the release sequence of earlier counts; it lets this thread pass on what they published.
  if (counter.load(std::memory_order_acquire) > 1) {
    counter.fetch_sub(1, std::memory_order_release);
  } else {
    counter.store(0, std::memory_order_release);
  }
}

// Runs entry `index` of a shared list, unless another thread claims it first.
std::optional<GraphStatus> claim_and_run(GraphHandle& graph, RunListSet& list, uint32_t index, uint32_t thread_word) {
  // Claiming entry 5 moves the index to 6, so another thread that still holds 5 fails here and
  // gets nothing.
  if (!list.index.compare_exchange_strong(index, index + 1, std::memory_order_acq_rel)) return std::nullopt;

  const RunListEntry& entry = list.entries[index];
  const uint32_t start = cycles_now();
  try {
    const GraphStatus status = run_entry(entry.call, graph, OsS());
    list.trace[index] = {start, cycles_now(), thread_word};
    // Counted down even when the op answers a failure, so that entries gated on it can open. Each
    // entry of a shared list needs a done checkpoint, for it is not tested for null here.
    return count_down(*entry.done) ? status : GraphStatus::CheckpointUnderflow;
  } catch (const ExclusiveWaitCancelled&) {
    // The entries of those who waited are the last that were claimed, and each hands one back.
    --list.index;
    // Neither traced nor counted down, since the entry is to be claimed again.
    throw;
  } catch (...) {
    list.trace[index] = {start, cycles_now(), thread_word};
    throw;
  }
}

enum class Progress { Exhausted, Waiting, Advanced };

Progress run_next_if_ready(GraphHandle& graph, RunListSet& list, uint32_t thread_word, GraphStatus& last_status) {
  const uint32_t index = list.index.load(std::memory_order_acquire);
  if (index >= list.entries.size()) return Progress::Exhausted;
  if (gate_value(list.entries[index]) != 0) return Progress::Waiting;
  // Losing the claim keeps the earlier status and still counts as progress, because another thread
  // has moved the list on.
  last_status = claim_and_run(graph, list, index, thread_word).value_or(last_status);
  return Progress::Advanced;
}

}  // namespace

GraphStatus continue_execution_fast(GraphHandle& graph, RunListSet& list, const StopWord& stop, uint32_t& wait_cycles,
                                    uint32_t thread_word) {
  const std::span<const RunListEntry> entries = list.entries;
  EntryTrace* const trace = list.trace.data();
  uint32_t index = list.index.load(std::memory_order_relaxed);
  // Runs on every way out, exceptions included. The index moves only after an op has returned, so
  // one that throws is still the next to run, while one that answers a failure has been passed.
  const ScopeGuard store_index([&] { list.index.store(index, std::memory_order_relaxed); });

  // Reading the counter costs more than the rest of the loop, so one entry's end is the next one's start.
  uint32_t now = cycles_now();
  while (index < entries.size()) {
    const RunListEntry& entry = entries[index];
    if (gate_value(entry) != 0) [[unlikely]] {
      if (const auto reason_to_leave = wait_at_gate(entry, stop)) return *reason_to_leave;
      const uint32_t opened = cycles_now();
      // If the last entry ended at 1000 and the gate is seen open at 1300, 300 cycles count as
      // waiting and the next entry starts at 1300.
      wait_cycles += opened - now;
      now = opened;
    }

    const uint32_t start = now;
    const GraphStatus status = run_entry(entry.call, graph, OsS());
    now = cycles_now();
    trace[index++] = {start, now, thread_word};
    if (entry.done) count_down_to_zero(*entry.done);
    if (failed(status) || stop.any()) [[unlikely]]
      return status;
  }
  return GraphStatus::Ok;
}

GraphStatus continue_execution_bkgrnd_thread(GraphHandle& graph, RunListSet& list, const StopWord& stop,
                                             uint32_t thread_word) {
  for (;;) {
    const uint32_t index = list.index.load(std::memory_order_acquire);
    if (index >= list.entries.size()) return GraphStatus::Ok;
    if (const auto reason_to_leave = wait_at_gate(list.entries[index], stop)) return *reason_to_leave;

    const std::optional<GraphStatus> status = claim_and_run(graph, list, index, thread_word);
    if (status && (failed(*status) || stop.any())) return *status;
  }
}

GraphStatus continue_execution_bkgrnd_thread_dual(GraphHandle& graph_a, RunListSet& list_a, GraphHandle& graph_b,
                                                  RunListSet& list_b, const StopWord& stop, uint32_t thread_word) {
  GraphStatus last_status = GraphStatus::Ok;
  while (!stop.any()) {
    const Progress a = run_next_if_ready(graph_a, list_a, thread_word, last_status);
    const Progress b = run_next_if_ready(graph_b, list_b, thread_word, last_status);
    if (a == Progress::Exhausted && b == Progress::Exhausted) break;
    // Pauses only when neither list moved, which includes one being exhausted while the other
    // waits.
    if (a != Progress::Advanced && b != Progress::Advanced) {
      const Polling polling({LockRank::kLeaf, lock_order::kAfterEveryKey, &list_a, "the gates of two run lists"});
      polling.pause();
    }
  }
  return last_status;
}
