// The roads by which an owner within the library that loads programs and auxiliary graphs as well as graphs (the host
// transport) makes, reaches and frees them. They are the gpe_ functions' own, with the owner that the registries record
// where they register the program or graph: those functions are these for the client, so that no door of the client's
// frees what the transport keeps.
#pragma once

#include <velkor/velkor_nn.h>

#include "graph/graph_owner.h"

namespace kivra::gpe {

int32_t deserialize_program_or_graph(GraphOwner owner, velkor_nn_env_t env, VelkorNNGraph** handle, uint32_t id,
                                     const void* serialized, uint32_t length, const optionpair* options,
                                     uint32_t option_count, const velkor_nn_tagged_arg_t* args, int32_t arg_count,
                                     void* intermediate_buffer);
// Refuses a program or graph of another owner's, with a line that names that owner.
int32_t delete_program_or_graph(GraphOwner owner, velkor_nn_env_t env, VelkorNNGraph* handle);

// gpe_aux_graph_deserialize's, gpe_aux_graph_execute's and gpe_delete_aux_graphs's: a single auxiliary graph is the
// owner's, and another owner's is refused, as are the auxiliary graphs of another owner's program.
int32_t aux_graph_deserialize(GraphOwner owner, velkor_nn_env_t env, const void* serialized, uint64_t length,
                              VelkorNNGraph** aux);
int32_t aux_graph_execute(GraphOwner owner, velkor_nn_env_t env, VelkorNNGraph* aux, const void* input,
                          uint64_t input_size, void* output, uint64_t output_size, const uint64_t* constpool_sizes,
                          uint32_t constpool_count);
int32_t delete_aux_graphs(GraphOwner owner, velkor_nn_env_t env, VelkorNNGraph* program, VelkorNNGraph* aux);

// A program or graph that an owner keeps by its id, never by its address: the registries answer it only while it is
// there and the owner's, so that what is kept past a free reaches nothing, rather than whatever took the address.
class KeptGraph {
 public:
  KeptGraph() = default;
  // Nothing, for a handle that is no live program's or graph's of the owner's.
  KeptGraph(VelkorNNGraph* handle, GraphOwner owner);

  // Null where there is nothing, or it has gone.
  VelkorNNGraph* handle() const;

 private:
  uint32_t id_ = 0;  // of the program or of the graph; 0 is neither's
  bool program_ = false;
  GraphOwner owner_ = GraphOwner::Client;
};

}  // namespace kivra::gpe
