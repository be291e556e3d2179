// A patch changes a loaded graph in place: it gives quantization interfaces new parameters and replaceable constant
// pools new contents. It arrives as a barrel whose first record names, by its checksum, the graph that it was made for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "graph/memory/weight_writes.h"
#include "platform/lock_order.h"
#include "tensors/interface.h"
#include "tensors/serial/load_tables.h"

namespace kivra {

class Graph;

// How long the stages of a patch took, in microseconds: its quantization records together, and the recompilation
// after it. A stage that the patch did not need took none.
struct PatchTimes {
  uint64_t quantization_update_us = 0;
  uint64_t recompile_us = 0;
};

struct PatchState {
  // The load's shapes and interfaces; a patch names an interface by its number here, counting from 1.
  std::vector<SharedObject> shared_objects;
  // How many writes into weights read in place (`WeightWrites`) the graph has caught up with. In the graph's turn.
  uint64_t weight_writes_seen = 0;

  // The times of the last patch that was applied. A patch publishes them whole, in its turn, once it is done; a reader
  // takes no turn, so it never waits for an execution, and it sees both times of one patch.
  void publish(const PatchTimes& times) {
    const std::lock_guard lock(times_mutex_);
    times_ = times;
  }
  PatchTimes last_times() const {
    const std::lock_guard lock(times_mutex_);
    return times_;
  }

 private:
  mutable RankedMutex times_mutex_{LockRank::kGraphRecords, "a graph's patch times"};
  PatchTimes times_;
};

// What a patch changes in its graph, gathered while its records are checked. It points into the patch's bytes, which
// must outlive it.
struct CheckedPatch {
  struct PoolContents {
    uint32_t index;
    std::span<const std::byte> data;
  };

  Graph* graph = nullptr;
  std::vector<std::pair<Interface*, Interface>> interfaces;
  std::vector<PoolContents> pools;
  bool quantization_changed = false;
  PatchTimes times;
};

// Reads and checks every record of the patch against the graph, and changes nothing. Empty where the patch fails, with
// a line that says why; throws for a blob that is no barrel.
std::optional<CheckedPatch> check_graph_patch(Graph& graph, std::span<const std::byte> barrel);
// Changes the graph as the checked patch says, compiles again what planned from what changed, and publishes the stage
// times. In the turns of the graph and of every graph that reads its weights in place, which must not have been given
// up since the check.
void apply_checked_patch(CheckedPatch&& patch, const ReadersTurns& turns);

// Where another graph has written weights that this graph reads in place since it last looked, compiles again
// the marked ops that read them and runs the ops that prepare constants again, as a patch of its own would. In the
// graph's turn, before it executes. Throws what an op's compile threw.
void catch_up_with_weight_writes(Graph& graph);

// Both, so that a patch that answers false, or throws, leaves the graph as it was.
bool apply_graph_patch(Graph& graph, std::span<const std::byte> barrel, const ReadersTurns& turns);

}  // namespace kivra
