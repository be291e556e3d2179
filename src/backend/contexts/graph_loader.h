// The second half of a creation from a binary: it makes the context's graphs and loads them. It runs once, either at
// the end of the creation or, if that was deferred, when the client finalizes the context.
#pragma once

#include "backend/contexts/configuration.h"
#include "backend/contexts/stored_graphs.h"
#include "backend/router/router_base.h"

namespace vrek::daxel {

// What the first half leaves for the second. The client's binary must last until then; nothing else of the client's
// must.
struct PendingLoad {
  ContextBinary binary;
  KeptConfigs configs;
  std::vector<blob::GraphMetadata> graphs = {};  // the binary's, with the core counts that they will run with
  uint64_t maxSpillFillSize = 0;                 // not rounded
  uint32_t signal = 0;
  // The list's creation then holds the signal, and has set up all that its contexts share.
  bool inList = false;
};

// A failure leaves the context without graphs.
LoadOutcome loadContextGraphs(Bundle& bundle, DaxelContext& context, const PendingLoad& load, uint64_t startTimeUs,
                              Vrek_ProfileHandle_t profile);

// Records the time since the start as the profile's load event. The profile may be null.
Status recordCreationTime(uint64_t startTimeUs, Vrek_ProfileHandle_t profile);

constexpr bool isAbortedCreation(Status status) {
  return status == VREK_CONTEXT_ERROR_ABORTED || status == VREK_CONTEXT_ERROR_TIMED_OUT;
}

// Tells a signal's abort, which waits for this, that the creation is over.
void publishCreateState(DaxelContext& context, Status status);

// Raises the sizes to what the graph's adapters need.
void includeAdapters(AdapterBufferSizes& sizes, const blob::GraphMetadata& graph);

}  // namespace vrek::daxel
