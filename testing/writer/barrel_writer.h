// Barrels, which carry records under ids: the graphs of several cores, or the updates of a patch.
#pragma once

#include <vector>

#include "testing/writer/host_tensor.h"
#include "testing/writer/word_stream.h"

namespace vrek::testing {

struct BarrelRecord {
  uint32_t id;
  ByteVector bytes;
};

// `flag` is the layout version of a barrel of graphs, or the record count of a patch.
ByteVector write_barrel(uint32_t flag, const std::vector<BarrelRecord>& records);

// Multi-core metadata that says no more than how many cores there are.
BarrelRecord core_count_record(uint32_t cores);

// One graph for each core.
ByteVector write_graph_barrel(const std::vector<ByteVector>& graphs);

}  // namespace vrek::testing
