// The process's graphs, by id. An id is free, or reserved, or holds a graph, which the registry owns. Any thread may
// call any operation, and may ask for a load that another thread is running to be aborted.
#pragma once

#include <velkor/velkor_nn.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>

#include "platform/graph_status.h"

namespace kivra {

class Graph;
class VelkorNNEnv;
struct LoadRequest;

class GraphRegistry {
 public:
  // As an id: any that is free.
  static constexpr uint32_t kAnyId = 0;

  struct LoadResult {
    Graph* graph = nullptr;  // null unless the status is Ok
    GraphStatus status = GraphStatus::Ok;
  };

  static GraphRegistry& instance();

  // Answers the first of `count` consecutive ids, or kAnyId when no run of that many is free.
  uint32_t reserve_ids(uint32_t count);

  // Both destroy the graph that held the id before. An id that is reserved for a load stays so if the load fails.
  Graph& create_graph(const VelkorNNEnv& env, uint32_t id, std::span<const optionpair> options);
  LoadResult deserialize_graph(VelkorNNEnv& env, uint32_t id, LoadRequest request);

  // Null where there is none.
  Graph* get_graph(uint32_t id);
  // The graph behind a handle of the exported functions; null for null and for a handle that is no live graph's, such
  // as one that was deleted or a program's.
  Graph* find_handle(const VelkorNNGraph* handle);
  Graph* find_parent_graph(const Graph* child);

  // Frees the id. False if it was free already.
  bool delete_graph(uint32_t id);
  void delete_all_graphs();

  // The request stands until the id is deleted.
  void trigger_init_abort(uint32_t id);
  bool is_init_aborted(uint32_t id);

 private:
  // Lower ids are only used by callers who name them.
  static constexpr uint32_t kFirstId = 256;

  GraphRegistry();

  // One past the last id.
  static constexpr uint64_t kIdEnd = uint64_t{1} << 32;

  Graph& store(std::unique_ptr<Graph> graph);
  void set_default_init_state(uint32_t id);
  uint32_t id_for(uint32_t id);

  // These need graphs_mutex_.
  uint64_t free_run(uint64_t from, uint64_t length) const;
  bool reserved(uint32_t id) const;
  bool unreserve(uint32_t id);

  std::mutex graphs_mutex_;  // taken before the other
  std::map<uint32_t, std::unique_ptr<Graph>> graphs_;
  // Ids that are reserved, as runs from the first to one past the last, however many there are. An id of a run may
  // also hold a graph.
  std::map<uint32_t, uint64_t> reserved_;
  uint32_t next_id_ = kFirstId;

  std::mutex abort_mutex_;
  std::unordered_set<uint32_t> init_aborted_;
};

}  // namespace kivra
