// The loops that walk a run list. They take no lock: an entry starts when its gate reads 0, and its done checkpoint
// publishes what it wrote.
//
// Each goes on from the list's index and leaves it at the first entry that has not run. It returns at the end of the
// list, or with the status of an entry that failed, or with Ok when the stop word is raised. A checkpoint below zero
// gives CheckpointUnderflow. An op's `ExecutionFailure` counts as its status; any other exception passes through.
#pragma once

#include <cstdint>

#include "graph/exec/run_lists.h"
#include "graph/exec/stop_word.h"

namespace kivra {

// Names a thread in traces.
constexpr uint32_t thread_word(ListType unit, uint32_t thread_index) {
  return ((static_cast<uint32_t>(unit) + 1) << 8) + thread_index;
}

}  // namespace kivra

#pragma GCC visibility push(default)
extern "C" {

// For a list that this thread alone walks. Leaves a done checkpoint that is 0 already as it is, and adds the cycles
// that it spends at gates to `wait_cycles`.
kivra::GraphStatus continue_execution_fast(kivra::GraphHandle& graph, kivra::RunListSet& list,
                                           const kivra::StopWord& stop, uint32_t& wait_cycles, uint32_t thread_word);

// For a list that several threads share. An entry is claimed only once its gate is open, so entries start in order.
kivra::GraphStatus continue_execution_bkgrnd_thread(kivra::GraphHandle& graph, kivra::RunListSet& list,
                                                    const kivra::StopWord& stop, uint32_t thread_word);

// Takes whatever is ready from two shared lists. Goes on after a failure, and answers the status of the last entry.
kivra::GraphStatus continue_execution_bkgrnd_thread_dual(kivra::GraphHandle& graph_a, kivra::RunListSet& list_a,
                                                         kivra::GraphHandle& graph_b, kivra::RunListSet& list_b,
                                                         const kivra::StopWord& stop, uint32_t thread_word);
}
#pragma GCC visibility pop
