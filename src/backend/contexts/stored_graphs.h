// Turns the graphs that a binary describes into graph objects of a context, ready for the router to load.
#pragma once

#include "backend/contexts/context_binary.h"
#include "backend/provider/bundle.h"

namespace vrek::daxel {

// How a load has failed decides what becomes of its context.
struct LoadOutcome {
  Status status = VREK_SUCCESS;
  // The load was refused before it was tried. The context stays, empty, for the client to free; after any other failure
  // the creation frees it.
  bool refused = false;
};
constexpr LoadOutcome refuseLoad(Status status) { return {status, status != VREK_SUCCESS}; }

// The graph is the context's, and has a record there, unless this fails; then the context may hold a part of it.
LoadOutcome addStoredGraph(Bundle& bundle, DaxelContext& context, DaxelDevice& device, const ContextBinary& binary,
                           const blob::GraphMetadata& metadata, size_t index);

}  // namespace vrek::daxel
