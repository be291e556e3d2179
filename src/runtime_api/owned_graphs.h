// The roads by which the owners of graphs within the library (a backend, a program, a holder of auxiliary graphs) make
// and free them. They are the C functions' own, with the owner that the registry records at the graph's registration:
// velkor_nn_init, velkor_nn_deserialize_graph and velkor_nn_delete are these for the client, so that no door of the
// client's frees a graph that another owner keeps, and no owner's free reaches the client's.
#pragma once

#include <velkor/velkor_nn.h>

#include "graph/graph_owner.h"

namespace kivra {

int32_t init_graph(GraphOwner owner, velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id, const optionpair* options,
                   uint32_t option_count);
int32_t deserialize_graph(GraphOwner owner, velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id,
                          const void* serialized, uint32_t length, const optionpair* options, uint32_t option_count,
                          const velkor_nn_tagged_arg_t* args, int32_t arg_count);
// Deletes the graph where it is the owner's, and refuses one of another owner's with a line that names that owner. A
// null graph is no graph to an owner but the client, whose delete of it deletes all of the client's.
int32_t delete_graph(GraphOwner owner, VelkorNNGraph* graph);
// The first of `count` graph ids, reserved for the owner until a delete frees them; kAnyId where no run of that many is
// free. The client's delete of all its graphs frees the client's reservations alone.
uint32_t reserve_graph_ids(GraphOwner owner, uint32_t count);
// Frees one of those ids again where the load that it was reserved for failed before a graph took it.
void give_back_graph_id(GraphOwner owner, uint32_t id);

}  // namespace kivra
