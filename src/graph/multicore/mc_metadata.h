// The multi-core metadata of a barrel says how its graphs, one for each core or vector context, are wired together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "platform/graph_status.h"

namespace kivra {

// A graph sends to the vector contexts in `port_mask`.
struct MasterEntry {
  uint32_t vxu;
  uint32_t mcid;
  uint32_t port_mask;
};

// Others reach a graph's VTCM, or its doorbells, under the id `mcid`.
struct SlaveEntry {
  uint32_t vxu;
  uint32_t mcid;
  uint8_t is_vtcm;
  uint32_t offset;
  uint32_t size;
};

// A graph has a doorbell of this index.
struct DoorbellEntry {
  uint32_t vxu;
  uint32_t mcid;
  uint32_t index;
};

// There is one for each graph of the barrel.
struct OpTraceEntry {
  uint32_t vxu;
  uint32_t mcid;
};

struct SharedBufEntry {
  uint32_t vxu;
  uint32_t mcid;
};

using McEntry = std::variant<MasterEntry, SlaveEntry, DoorbellEntry, OpTraceEntry, SharedBufEntry>;
using McMetadata = std::vector<McEntry>;

// Answers BadSerializedData for a record that is malformed or cut short.
GraphStatus load_mc_metadata_from_buffer(McMetadata& entries, std::span<const std::byte> record);

// Empty when the barrel has none.
std::span<const std::byte> barrel_get_mc_metadata(std::span<const std::byte> barrel);

size_t count_optrace_entries(const McMetadata& entries);

}  // namespace kivra
