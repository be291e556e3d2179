// Two options let a host correct its prediction of how much room a segment's objects take. Crates grow as they must, so
// the corrections are checked but change nothing, and a measuring load always finds that none is needed.
#pragma once

#include <optional>

#include "graph/load/segment_table.h"

namespace kivra {

struct GraphOptions;

// Logs why it answers false.
bool check_crate_budget(const GraphOptions& options, const std::optional<SegmentTable>& segments);

// If the load was asked to measure, replaces that request with the correction to pass to later loads.
void measure_segment_crates(GraphOptions& options, const std::optional<SegmentTable>& segments);

}  // namespace kivra
