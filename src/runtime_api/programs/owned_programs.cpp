/*
 * Turns a handle into an id with its owner and kind, and asks the matching registry for the handle
 * again at each use.
 */
#include "runtime_api/programs/owned_programs.h"

#include "graph/graph.h"
#include "graph/graph_registry.h"
#include "runtime_api/programs/program_registry.h"

namespace kivra::gpe {

KeptGraph::KeptGraph(VelkorNNGraph* handle, GraphOwner owner) {
  if (const ProgramHold program = GPEProgram::from_handle(handle)) {
    // Returning early leaves id_ at 0, for which handle() answers null without asking a registry.
    if (ProgramRegistry::instance().handle_of(program->id(), owner) != program.get()) return;
    id_ = program->id();
    program_ = true;
  } else if (const GraphHold graph = GraphRegistry::instance().hold_handle(handle)) {
    const uint32_t id = Graph::from_handle(handle)->id();
    if (GraphRegistry::instance().handle_of(id, owner) != handle) return;
    id_ = id;
  }
  owner_ = owner;
}

VelkorNNGraph* KeptGraph::handle() const {
  if (id_ == 0) return nullptr;
  if (program_) return ProgramRegistry::instance().handle_of(id_, owner_);
  return GraphRegistry::instance().handle_of(id_, owner_);
}

}  // namespace kivra::gpe
