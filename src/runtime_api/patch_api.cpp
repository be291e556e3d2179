// The exported functions that patch a loaded graph and recompile its ops.

#include <velkor/velkor_nn.h>

#include <mutex>

#include "graph/graph.h"
#include "graph/patch/graph_patch.h"
#include "runtime_api/api_support.h"
#include "runtime_api/shared_write.h"

using namespace kivra;

int32_t velkor_nn_apply_graph_patch(velkor_nn_env_t env, VelkorNNGraph* graph, const void* patch, uint32_t length) {
  if (graph == nullptr) {
    return KIVRA_FAIL(kApiFailure, kApiSource, 2852, "velkor_nn_apply_graph_patch no graph specified.\n");
  }
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 2852);
  if (!held) return kApiFailure;
  const std::span barrel = span_of(static_cast<const std::byte*>(patch), length);
  const auto apply = [&] {
    Graph* const patched[] = {Graph::from_handle(graph)};
    const std::optional<SharedWrite> write = SharedWrite::patching(patched);
    return write && apply_graph_patch(*patched[0], barrel, write->turns()) ? 0 : kApiFailure;
  };
  return guarded(apply, 2860) == 0 ? 0 : KIVRA_FAIL(kApiFailure, kApiSource, 2864, "Failed to apply graph patch.\n");
}

int32_t velkor_nn_get_apply_graph_patch_profiling(velkor_nn_env_t env, VelkorNNGraph* graph,
                                                  velkor_nn_patch_measurement_t* first,
                                                  velkor_nn_patch_measurement_t* second) {
  if (graph == nullptr) return KIVRA_FAIL(kApiFailure, kApiSource, 2875, "no graph specified.\n");
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 2875);
  if (!held || !has_room(first) || !has_room(second)) return kApiFailure;
  const PatchTimes times = Graph::from_handle(graph)->patch_state().last_times();
  first->value = times.quantization_update_us;
  second->value = times.recompile_us;
  return 0;
}

int32_t velkor_nn_trigger_recompile(velkor_nn_env_t env, VelkorNNGraph* handle) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(handle, __LINE__);
  if (!held) return kApiFailure;
  Graph& graph = *Graph::from_handle(handle);
  return guarded([&] {
    const auto turn = take_turn(graph, "Recompilation");
    if (!turn) return kApiFailure;
    graph.recompile_list().compile_only_marked_for_recompile(graph.executor());
    return 0;
  });
}

int32_t velkor_nn_run_deferred_compiles(velkor_nn_env_t env, VelkorNNGraph* handle) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(handle, __LINE__);
  if (!held) return kApiFailure;
  Graph& graph = *Graph::from_handle(handle);
  return guarded([&] {
    const auto turn = take_turn(graph, "Deferred compilation");
    if (!turn) return kApiFailure;
    // The graph's options change under its turn, so they are read under it too.
    if (!graph.options().deferred_compiles) {
      return KIVRA_FAIL(kApiFailure, kApiSource, 3040,
                        "velkor_nn_run_deferred_compiles called but deferred_compiles option is not set\n");
    }
    if (graph.recompile_list().run_deferred_compile_pass(graph)) return 0;
    return KIVRA_FAIL(kApiFailure, kApiSource, 3043,
                      "velkor_nn_run_deferred_compiles called but no deferred compiles are pending\n");
  });
}
