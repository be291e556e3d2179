// With dynamic partitioning, the number of cores that a graph gets is chosen when it runs, so it is prepared once for
// each number. The graph itself serves the smallest. For each other one a variant, "<graph>_<cores>", is built from the
// graph's saved nodes and joins its context. Each of them keeps its serialized form.
#pragma once

#include "backend/graphs/graph_call.h"

namespace vrek::daxel {

// A failure leaves no variant. If it comes after the graph's own preparation, the graph is invalid too.
Status finalizePartitionedGraph(const GraphCall& call, const GraphPreparation& preparation);

}  // namespace vrek::daxel
