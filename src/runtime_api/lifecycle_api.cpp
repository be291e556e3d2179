// The exported functions that create, load, find and delete graphs.

#include <velkor/velkor_nn.h>

#include <algorithm>

#include "graph/env/environment.h"
#include "graph/graph.h"
#include "graph/graph_registry.h"
#include "graph/load/pickle_validation.h"
#include "platform/cache.h"
#include "runtime_api/api_support.h"
#include "runtime_api/load_arguments.h"
#include "runtime_api/owned_graphs.h"

using namespace kivra;

namespace {

GraphRegistry& registry() { return GraphRegistry::instance(); }

bool set_spill_fill(Graph& graph, std::span<std::byte> buffer) {
  return graph.allocator().set_shared_spillfill(buffer, graph.id(), graph.executor().multicore().network());
}

// A graph that fails here stays registered, for its caller to delete. The doorbells come first: they name the split
// network whose cores alone may share the spill/fill buffer.
int32_t attach_shared_buffers(Graph& graph, const LoadArguments& arguments) {
  if (arguments.doorbells) {
    if (!graph.executor().multicore().set_shared_doorbells(*arguments.doorbells, graph.id())) {
      return KIVRA_FAIL(kApiFailure, kApiSource, 3373, "failed to set shared doorbells. error=%d\n", kApiFailure);
    }
  } else if (graph.traits().uses_shared_doorbells) {
    return KIVRA_FAIL(kApiFailure, kApiSource, 3377, "shared doorbells expected!\n");
  }
  if (arguments.spill_fill && !set_spill_fill(graph, *arguments.spill_fill)) return kApiFailure;
  return arguments.has_shared_tensors ? to_result(GraphStatus::Unsupported) : 0;
}

}  // namespace

namespace kivra {

int32_t init_graph(GraphOwner owner, velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id, const optionpair* options,
                   uint32_t option_count) {
  const EnvHold open = open_env(env);
  if (!open || !has_room(graph) || !has_array(options, option_count)) return kApiFailure;
  return guarded([&] {
    *graph = &registry().create_graph(*open, id, span_of(options, option_count), owner);
    return 0;
  });
}

int32_t deserialize_graph(GraphOwner owner, velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id,
                          const void* serialized, uint32_t length, const optionpair* options, uint32_t option_count,
                          const velkor_nn_tagged_arg_t* args, int32_t arg_count) {
  const EnvHold open = open_env(env);
  if (!open || !has_room(graph) || !has_array(options, option_count) || !has_array(args, std::max(arg_count, 0))) {
    return kApiFailure;
  }
  return guarded([&] {
    LoadArguments arguments;
    LoadRequest& request = arguments.request;
    request.serialized = {static_cast<const std::byte*>(serialized), length};
    request.options = span_of(options, option_count);
    for (int32_t i = 0; i < arg_count; ++i) {
      if (const int32_t refused = arguments.add(args[i])) return refused;
    }
    const bool weights_apart = arguments.has_weights || request.params_weights.data() != nullptr;
    request.single_buffer = serialized == nullptr && !weights_apart;

    for (const auto& given : {arguments.spill_fill, arguments.doorbells}) {
      if (given) request.attached.emplace_back(*given);
    }
    request.attach = [&arguments](Graph& loaded) { return attach_shared_buffers(loaded, arguments); };
    const auto [loaded, status, attached] = registry().deserialize_graph(*open, id, request, owner);
    *graph = loaded;
    return failed(status) ? to_result(status) : attached;
  });
}

// A graph is the registry's, not its environment's, and keeps nothing of it: a caller who has closed the environment
// first still frees the graph, whatever handle it passes. The delete waits for the calls that use the graph on other
// threads; from inside one of the graph's own calls it is refused.
int32_t delete_graph(GraphOwner owner, VelkorNNGraph* graph) {
  if (graph == nullptr && owner != GraphOwner::Client) return no_graph_specified(__LINE__);
  if (graph != nullptr && !live_graph(graph)) return kApiFailure;
  switch (graph != nullptr ? registry().delete_handle(graph, owner) : registry().delete_all_graphs(owner)) {
    case GraphRegistry::Deleting::Deleted:
      return 0;
    case GraphRegistry::Deleting::Unknown:
      return KIVRA_FAIL(kApiFailure, kApiSource, __LINE__, "Graph handle %p is no live graph's\n",
                        static_cast<const void*>(graph));
    case GraphRegistry::Deleting::OtherOwners: {
      const std::optional<GraphOwner> keeper = registry().owner_of(graph);
      return KIVRA_FAIL(kApiFailure, kApiSource, __LINE__,
                        "Delete of graph %p refused: it belongs to %s, which deletes it\n",
                        static_cast<const void*>(graph), keeper ? owner_name(*keeper) : "another owner");
    }
    case GraphRegistry::Deleting::HeldByCaller:
      return KIVRA_FAIL(kApiFailure, kApiSource, __LINE__, "Delete of graph %p refused: its own execution holds it\n",
                        static_cast<const void*>(graph));
    case GraphRegistry::Deleting::Busy:
      break;
  }
  return KIVRA_FAIL(kApiFailure, kApiSource, __LINE__,
                    "Delete of graph %p refused: it is in use, and this thread holds what its users may need, so it "
                    "does not wait\n",
                    static_cast<const void*>(graph));
}

uint32_t reserve_graph_ids(GraphOwner owner, uint32_t count) {
  uint32_t first_id = GraphRegistry::kAnyId;
  guarded([&] {
    first_id = registry().reserve_ids(count, owner);
    return 0;
  });
  return first_id;
}

void give_back_graph_id(GraphOwner owner, uint32_t id) {
  guarded([&] {
    registry().give_back(id, owner);
    return 0;
  });
}

}  // namespace kivra

int32_t velkor_nn_init(velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id, const optionpair* options,
                       uint32_t option_count) {
  return init_graph(GraphOwner::Client, env, graph, id, options, option_count);
}

int32_t velkor_nn_deserialize_graph(velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id, const void* serialized,
                                    uint32_t length, const optionpair* options, uint32_t option_count,
                                    const velkor_nn_tagged_arg_t* args, int32_t arg_count) {
  return deserialize_graph(GraphOwner::Client, env, graph, id, serialized, length, options, option_count, args,
                           arg_count);
}

// The client's door frees the client's graphs alone: a program's subgraph, a holder's graph or a backend's would leave
// its owner a graph that is gone, whose address the client's next load may take.
int32_t velkor_nn_delete(velkor_nn_env_t /*env*/, VelkorNNGraph* graph) {
  return delete_graph(GraphOwner::Client, graph);
}

int32_t velkor_nn_get_graph_from_id(velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id) {
  if (!no_env_or_open(env) || !has_room(graph)) return kApiFailure;
  Graph* found = registry().get_graph(id);
  if (found == nullptr) return KIVRA_FAIL(kApiFailure, kApiSource, 325, "Can't find graph id %u\n", id);
  *graph = found;
  return 0;
}

int32_t velkor_nn_get_id_from_graph(velkor_nn_env_t env, uint32_t* id, VelkorNNGraph* graph) {
  if (!no_env_or_open(env)) return kApiFailure;
  const GraphHold held = live_graph(graph, 336);
  if (!held || !has_room(id)) return kApiFailure;
  *id = Graph::from_handle(graph)->id();
  return 0;
}

int32_t velkor_nn_reserve_ids(velkor_nn_env_t env, uint32_t* first_id, uint32_t count) {
  if (!no_env_or_open(env) || !has_room(first_id)) return kApiFailure;
  *first_id = reserve_graph_ids(GraphOwner::Client, count);
  return *first_id == GraphRegistry::kAnyId ? kApiFailure : 0;
}

uint32_t velkor_nn_get_avail_id(velkor_nn_env_t env, uint32_t count) {
  uint32_t first_id = GraphRegistry::kAnyId;
  velkor_nn_reserve_ids(env, &first_id, count);
  return first_id;
}

int32_t velkor_nn_trigger_graph_init_abort(velkor_nn_env_t env, uint32_t id) {
  if (!no_env_or_open(env)) return kApiFailure;
  return guarded([&] {
    registry().trigger_init_abort(id);
    return 0;
  });
}

int32_t velkor_nn_validate_pickle(velkor_nn_env_t env, const velkor_nn_device_info_t* device, const void* serialized,
                                  int32_t length) {
  constexpr auto kNoFit = static_cast<int32_t>(PickleFit::None);
  if (!no_env_or_open(env) || device == nullptr || serialized == nullptr || length < 0) return kNoFit;
  const std::span blob(static_cast<const uint8_t*>(serialized), length);
  const int32_t fit = guarded([&] { return static_cast<int32_t>(validatePickleBarrel(*device, blob)); });
  return fit == kApiFailure ? kNoFit : fit;
}

int32_t velkor_nn_set_graph_name(VelkorNNGraph* graph, const char* name) {
  const GraphHold held = live_graph(graph, __LINE__);
  if (!held) return kApiFailure;
  return guarded([&] {
    Graph::from_handle(graph)->set_name(name != nullptr ? name : "");
    return 0;
  });
}

const char* velkor_nn_get_graph_name(VelkorNNGraph* graph) {
  const GraphHold live = live_graph(graph);
  return live ? live->name().c_str() : "";
}

int32_t velkor_nn_set_shared_spillfill(velkor_nn_env_t env, VelkorNNGraph* graph, void* buffer, uint32_t length) {
  if (!no_env_or_open(env) || !has_array(buffer, length)) return kApiFailure;
  const GraphHold held = live_graph(graph, __LINE__);
  if (!held) return kApiFailure;
  // An execution that spilled into the old buffer fills from it: the change waits for it, or is refused from inside.
  // Before that, a call that began when nobody used the new buffer may be writing it unrecorded: the change waits for
  // it as a load does, before it takes the graph's turn, which ranks after those of lower ids.
  return guarded([&] {
    const GraphRegistry::Arrival arriving = registry().arrive({}, {{static_cast<const std::byte*>(buffer), length}});
    const auto turn = take_turn(*held, "Change of the spill/fill buffer");
    if (!turn) return kApiFailure;
    os_dcache_inv(buffer, length);
    return set_spill_fill(*held, {static_cast<std::byte*>(buffer), length}) ? 0 : kApiFailure;
  });
}
