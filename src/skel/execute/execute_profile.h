// Fills the host's profile record with what the graph runtime has recorded of an execution.
#pragma once

#include "skel/execute/graph_execute.h"

namespace vrek::daxel::skel {

// The caller has held the graph's lock since the run. The record was read before it; one whose profiling is off is
// left as it is.
Status writeExecuteProfile(const FlatProfile& record, const LoadedGraph& graph, const ExecuteCall& call,
                           uint64_t acceleratorUs, uint64_t& netRunTimeUs);

}  // namespace vrek::daxel::skel
