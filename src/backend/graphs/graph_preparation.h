// The two halves of a finalization: up to and including the platform's preparation of the graph, and making the
// prepared graph ready to execute. The variants of a partitioned graph take only the first.
#pragma once

#include "backend/graphs/graph_call.h"

namespace vrek::daxel {

// Carries one graph through both halves.
struct GraphFinalizeState {
  GraphPreparation preparation;
  // A failure of the preparation itself, which the first half leaves here instead of answering it.
  Status prepareStatus = VREK_SUCCESS;
};

Status graphMainFinalizeCompileOnly(const GraphCall& call, GraphFinalizeState& state);
// Leaves the graph finalized.
Status graphMainFinalizePostPrepare(const GraphCall& call, const GraphFinalizeState& state);

}  // namespace vrek::daxel
