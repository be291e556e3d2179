/*
 * Turns the arguments of exported functions into held objects, or refuses them with a logged
 * reason. Handles become environment or graph holds first; a call that needs a graph or program to
 * itself then takes its turn, which the returned lock gives back when it goes. The line numbers
 * passed through serve only the log messages.
 */
#include "runtime_api/api_support.h"

#include <cinttypes>

#include "graph/env/environment.h"
#include "graph/graph.h"
#include "graph/graph_registry.h"

namespace kivra {

EnvHold open_env(uint64_t handle, int line) {
  EnvHold env = VelkorNNEnv::hold(handle);
  if (!env) KIVRA_ERROR(kApiSource, line, "Environment 0x%" PRIx64 " is not open\n", handle);
  return env;
}

// The hold ends with this expression, so true says only that the environment was open at that
// moment.
bool no_env_or_open(uint64_t handle, int line) { return handle == 0 || open_env(handle, line); }

std::optional<EnvHold> env_or_none(uint64_t handle, int line) {
  // An engaged optional around an empty hold means that no environment was asked for. Callers test
  // the optional first and then the hold.
  if (handle == 0) return EnvHold();
  EnvHold env = open_env(handle, line);
  if (!env) return std::nullopt;
  return env;
}

GraphHold live_graph(VelkorNNGraph* handle, int line) {
  if (handle == nullptr) {
    no_graph_specified(line);
    return {};
  }
  GraphHold graph = GraphRegistry::instance().hold_handle(handle);
  if (!graph) {
    KIVRA_ERROR(kApiSource, line, "Graph handle %p is no live graph's\n", static_cast<const void*>(handle));
  }
  return graph;
}

std::optional<std::unique_lock<Turn>> take_turn(Turn& turn, const char* what, const char* kind, uint32_t id, int line) {
  switch (turn.take()) {
    case Turn::Taking::kTaken:
      // The turn is already taken, so the lock adopts it; locking again would be a second take.
      return std::unique_lock(turn, std::adopt_lock);
    case Turn::Taking::kHeldHere:
      return KIVRA_FAIL(std::nullopt, kApiSource, line, "%s of %s %u refused: its own execution holds it\n", what, kind,
                        id);
    case Turn::Taking::kBusy:
      break;
  }
  // Looked up only to word the message, after the refusal is settled. If no single rank is found,
  // a general phrase stands in.
  const std::optional<LockRank> blocker = lock_order::blocker(turn.rank(), id, &turn);
  return KIVRA_FAIL(std::nullopt, kApiSource, line,
                    "%s of %s %u refused: it is in use, and this thread holds %s, so it does not wait\n", what, kind,
                    id, blocker ? rank_name(*blocker) : "what its holder may need");
}

std::optional<std::unique_lock<Turn>> take_turn(Graph& graph, const char* what, int line) {
  return take_turn(graph.turn(), what, "graph", graph.id(), line);
}

bool may_execute(const Graph& graph, int line) {
  // Checked before the ranks, so that a graph's own execution gets the more exact message. Nothing
  // is taken here.
  if (graph.turn().held_here()) {
    return KIVRA_FAIL(false, kApiSource, line, "Execution of graph %u refused: its own execution holds it\n",
                      graph.id());
  }
  if (!lock_order::holds_at_or_above(LockRank::kVtcmRequestTurn)) return true;
  return KIVRA_FAIL(false, kApiSource, line,
                    "Execution of graph %u refused: this thread holds the VTCM or a reservation of it, for which the "
                    "execution would wait\n",
                    graph.id());
}

bool has_room(const void* answer, int line) {
  if (answer != nullptr) return true;
  return KIVRA_FAIL(false, kApiSource, line, "No room given for the answer\n");
}

bool has_array(const void* array, uint64_t count, int line) {
  // A null array with count 0 passes, while null with count 3 is refused and logged.
  if (array != nullptr || count == 0) return true;
  return KIVRA_FAIL(false, kApiSource, line, "No array given for %" PRIu64 " elements\n", count);
}

}  // namespace kivra
