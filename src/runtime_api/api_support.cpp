#include "runtime_api/api_support.h"

#include <cinttypes>

#include "graph/env/environment.h"
#include "graph/graph_registry.h"

namespace kivra {

EnvHold open_env(uint64_t handle, int line) {
  EnvHold env = VelkorNNEnv::hold(handle);
  if (!env) KIVRA_ERROR(kApiSource, line, "Environment 0x%" PRIx64 " is not open\n", handle);
  return env;
}

bool no_env_or_open(uint64_t handle, int line) { return handle == 0 || open_env(handle, line); }

std::optional<EnvHold> env_or_none(uint64_t handle, int line) {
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

bool has_room(const void* answer, int line) {
  if (answer != nullptr) return true;
  return KIVRA_FAIL(false, kApiSource, line, "No room given for the answer\n");
}

bool has_array(const void* array, uint64_t count, int line) {
  if (array != nullptr || count == 0) return true;
  return KIVRA_FAIL(false, kApiSource, line, "No array given for %" PRIu64 " elements\n", count);
}

}  // namespace kivra
