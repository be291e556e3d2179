// Graph switching lets a context hold more graphs than fit in memory: a graph is loaded again just before it runs.
// Where that fails for lack of room, the platform can ask for the whole context to be moved to another process domain.
#pragma once

#include "backend/graphs/graph_call.h"

namespace vrek::daxel {

// The switching modes that a platform leaves in a context, during a reload, to ask for that move.
inline constexpr uint64_t kModesThatMoveContext[] = {3, 5};

// Makes sure that the graph is loaded and has its adapters. Does nothing on a platform that does not switch graphs.
Status contextPdSwitch(const GraphCall& call, Vrek_ProfileHandle_t profile);

}  // namespace vrek::daxel
