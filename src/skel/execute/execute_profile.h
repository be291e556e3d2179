// Fills the host's profile record with what the graph runtime has recorded of an execution.
#pragma once

#include <optional>

#include "runtime_api/run_info.h"
#include "skel/execute/graph_execute.h"

namespace vrek::daxel::skel {

// What the execution is to read back of itself as it ends, for the record's level; none where its profiling is off.
std::optional<kivra::ExecutionRecords> recordsToProfile(const FlatProfile& record);

// `taken` is what the execution read back. The record was read before the run; one whose profiling is off is left as it
// is.
Status writeExecuteProfile(const FlatProfile& record, const LoadedGraph& graph, const ExecuteCall& call,
                           uint64_t acceleratorUs, uint64_t& netRunTimeUs, kivra::ExecutionRecords&& taken);

}  // namespace vrek::daxel::skel
