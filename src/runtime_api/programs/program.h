// A graph program: a chain of nodes whose subgraphs run one after the other, in one execution of the first, the root.
//
// Tensors that pass from node to node lie in one intermediate buffer, which the caller provides. Nothing here is
// locked. A write of memory that graphs share reads the chains of the programs that other calls can find, under the
// programs' registry's lock (`ProgramRegistry::hold_runners`): a chain is written only while no other call can find
// its program (in a load, or in `ProgramRegistry::add`), or under that lock (`ProgramRegistry::attach`).
#pragma once

#include <map>
#include <ranges>
#include <string>
#include <vector>

#include "graph/exported_handle.h"
#include "graph/held_here.h"
#include "platform/lock_order.h"
#include "runtime_api/programs/cfg_node.h"
#include "runtime_api/programs/handles.h"
#include "runtime_api/programs/op_graph.h"

namespace kivra::gpe {
class GPEProgram;
}  // namespace kivra::gpe

namespace kivra {
template <>
void Hold<gpe::GPEProgram>::release();
}  // namespace kivra

namespace kivra::gpe {

struct AuxGraph {
  OwnedGraph graph;
  std::vector<uint32_t> tensor_ids;  // Those that it serves.
};

// While a program is in tee mode, its subgraphs are built through graphs that also record the calls in a file.
struct TeeMode {
  struct Recording {
    VelkorNNGraph* original = nullptr;
    VelkorNNGraph* tee_graph = nullptr;
    int descriptor = -1;
  };

  uint32_t options;
  std::map<uint32_t, Recording> recordings = {};  // By node id.
};

// What a program holds while it is built and prepared. One that was loaded needs none of it.
struct Preparation {
  OpGraph op_graph;
  uint32_t thread_count = 1;
  std::optional<TeeMode> tee;
  std::string apirec_template;                     // How the names of the subgraphs' API-record files begin.
  std::map<uint32_t, std::string> const_tracking;  // The const_tracking_config of each node that has one.
  std::vector<uint32_t> bin_containers;            // The serialized subgraphs, in chain order.

  std::string const_tracking_of(const CFG::Node& node) const;
};

// What a function that has no plain-graph form answers for a handle or blob that is no program.
inline constexpr int32_t kNotAProgram = 1;

// A live program, kept from being destroyed for as long as the hold lasts.
using ProgramHold = Hold<GPEProgram>;

class GPEProgram : public VelkorNNGraph {
 public:
  explicit GPEProgram(uint32_t id);
  GPEProgram(const GPEProgram&) = delete;
  ~GPEProgram();

  // Empty for a plain graph, for null, and for a handle that is no live program's. Only the registry's programs are
  // looked at, so that a stale handle is never read.
  static ProgramHold from_handle(VelkorNNGraph* handle);

  uint32_t id() const { return id_; }
  uint8_t flag() const { return flag_; }
  uint32_t buffer_size() const { return buffer_size_; }

  // Replaces the nodes by those of a program blob, still without subgraphs. A refusal leaves none.
  bool read(vrek::Bytes blob);
  // Takes the nodes and the intermediate buffer of another program, with a graph for each node.
  void copy_chain(const GPEProgram& source, std::vector<OwnedGraph> graphs);

  // The root and its successors. A stored node that the root does not lead to is not kept.
  std::span<CFG::Node> chain() { return chain_; }
  std::span<const CFG::Node> chain() const { return chain_; }
  bool has_root() const { return !chain_.empty(); }
  auto nodes_with_graphs() const { return chain() | std::views::filter(&CFG::Node::has_graph); }
  uint32_t subgraph_count() const { return std::ranges::distance(nodes_with_graphs()); }

  // Goes on after a failure, and answers the last.
  int32_t delete_subgraphs(velkor_nn_env_t env);

  // A refusal leaves the earlier buffer in use.
  GraphStatus set_buffer_ptr(void* buffer);
  int32_t execute_cfg(velkor_nn_env_t env, std::span<const velkor_nn_tensordef> inputs,
                      std::span<velkor_nn_tensordef> outputs);

  // Options for the subgraphs that a partitioner is yet to make. One that was never given reads as empty.
  void cache_option(const std::string& name, const std::string& value);
  std::string cached_option(const std::string& name) const;

  // Executions and changes of the intermediate buffer take it, so that two executions do not bind their buffers to the
  // same subgraphs at once.
  Turn& turn() { return turn_; }

  Preparation& preparation() { return preparation_; }
  const Preparation& preparation() const { return preparation_; }
  std::vector<AuxGraph>& aux_graphs() { return aux_graphs_; }

 private:
  uint32_t id_;
  Turn turn_{LockRank::kProgramTurn, "turn of program", id_};
  uint8_t flag_ = 0;
  uint32_t buffer_size_ = 0;
  std::vector<CFG::Node> chain_;
  std::map<std::string, std::string> option_cache_;
  Preparation preparation_;
  std::vector<AuxGraph> aux_graphs_;
};

// The name of a node's own file, or option value, among those that begin with `base`.
std::string name_for_subgraph(const std::string& base, const CFG::Node& node);

}  // namespace kivra::gpe
