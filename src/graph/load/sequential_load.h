// Reads all op records on the loading thread. In a large graph, a second thread compiles them meanwhile.
#pragma once

#include <array>
#include <cstdint>

#include "graph/load/aux_data.h"
#include "graph/load/run_list_reader.h"

namespace kivra {

struct RunListHeader {
  // Throws unless the numbers fit each other and the stream.
  static RunListHeader read(WordStream& stream, const AuxListSizes& sizes);

  uint32_t total_ops;
  uint32_t unplaced_ops;  // constants and shapes, which come first
  std::array<uint32_t, kListCount> ops;
  std::array<size_t, kListCount> extra_entries;  // the most that slices and preloads may add
};

// Leaves the lists ready for `compile_finish`, unless it leaves an error with the reader.
void deserialize_runlist(RunListContext& context, Deserz& reader, const RunListHeader& header);

// Whether the load of this graph has been called off, which then becomes the graph's state.
bool notice_init_abort(Graph& graph);

}  // namespace kivra
