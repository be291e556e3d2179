// Builds the subgraphs of a program that has just been read.
//
// When the caller gives no weights buffer, each node's graph lies whole where the node says. When it does, the weights
// have been cut out of the blob: the graphs then follow each other in chain order from the root's place on, and so do
// their weights in that buffer.
#pragma once

#include "runtime_api/programs/program.h"

namespace kivra::gpe {

// The graphs that were made before a failure stay attached to their nodes.
int32_t deserialize_graphs(GPEProgram& program, velkor_nn_env_t env, vrek::Bytes blob,
                           std::span<const optionpair> options, std::span<const velkor_nn_tagged_arg_t> args);

}  // namespace kivra::gpe
