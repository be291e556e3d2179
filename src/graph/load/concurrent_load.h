// Reads the segments of a graph side by side. Each segment passes three stages: it is read, by a reader and into a
// crate of its own; its references to earlier segments are fixed up, in segment order; and its ops are compiled.
#pragma once

#include "graph/load/run_list_reader.h"
#include "graph/load/segment_table.h"
#include "platform/graph_status.h"

namespace kivra {

class Deserializer;

// `reader` stands at the first segment, and on success behind the last; the lists are then ready for `compile_finish`.
GraphStatus do_multiseg_deser(RunListContext& context, Deserializer& reader, const SegmentTable& table);

}  // namespace kivra
