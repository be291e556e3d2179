// Reads blocks of aux records. What they say about the graph goes into it; what only the load needs goes into AuxData.
#pragma once

#include <cstdint>
#include <optional>

#include "graph/load/segment_table.h"
#include "graph/memory/memory_plan.h"

namespace kivra {

class Deserializer;
class Graph;

// What the run-list header leaves out.
struct AuxListSizes {
  uint32_t matrix_ops = 0;
  uint32_t fennor_ops = 0;
  // A sliced op takes an entry for each slice.
  uint32_t extra_vector_entries = 0;
  uint32_t extra_fennor_entries = 0;
};

struct AuxData {
  fa::PlanInputs plan;
  AuxListSizes list_sizes;
  std::optional<SegmentTable> segments;
};

// Reads records up to and including `end_marker`. Logs why it answers false.
bool handle_auxdata_deser(Deserializer& reader, uint32_t end_marker, Graph& graph, AuxData& aux);

}  // namespace kivra
