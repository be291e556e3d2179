// The three areas of shared memory in which the host describes one execution.
//
//   inputs:   core count, reserved input and output buffers, the ExecuteRecord, the input tensors
//   in/out:   the profile record
//   outputs:  core count, the output tensors
//
// The host can write to them at any time, so each value is read once, and checked after it has been read.
#pragma once

#include <optional>

#include "skel/state/loaded_graph.h"

namespace vrek::daxel::skel {

struct ExecuteAreas {
  Area inputs;
  Area inouts;
  Area outputs;
};

// As queue messages and the polling record hold them.
struct NarrowArea {
  uint32_t address;
  uint32_t size;
};

struct NarrowAreas {
  ExecuteAreas widened() const {
    return {{inputs.address, inputs.size}, {inouts.address, inouts.size}, {outputs.address, outputs.size}};
  }

  NarrowArea inputs;
  NarrowArea inouts;
  NarrowArea outputs;
};

struct ExecuteRecord {
  GraphVariantKey key() const { return {contextId, graphId, mcContextId}; }

  uint64_t contextId;
  uint64_t graphId;
  uint64_t reserved0;
  uint64_t recordFormat;  // 0 for the short form of the tensor records
  uint64_t vtcmRequestTimeout;
  uint64_t batchCount;
  uint64_t reserved1[2];
  uint64_t inferenceId;
  uint8_t uidSuffix;
  uint8_t signalBound;
  uint8_t reserved2[6];
  uint64_t mcContextId;
};
static_assert(sizeof(ExecuteRecord) == 88);

// The inputs area, as far as its tensors.
struct InputsHeader {
  // Nothing when the area is shorter than its counts say.
  static std::optional<InputsHeader> read(Bytes area);

  uint64_t coreCount;
  IoResBufEntries ioEntries;
  uint64_t recordOffset;
  ExecuteRecord record;
};

// The areas of one execution, resolved, as one core sees them.
struct ExecuteRequest {
  // Points the graph's descriptors at the host's tensors, all batches of which must be mapped and long enough.
  Status bindGraphIo(LoadedGraph& graph);
  // Writes the sizes and rank that each output has after the run into the header of its record, where the host reads
  // them; a record whose values the run left as they were is not written.
  void returnOutputShapes(const LoadedGraph& graph) const;

  Bytes inputs;
  MutableBytes inouts;
  MutableBytes outputs;
  uint32_t logicalCoreId;
  InputsHeader header;
  HeldBuffers buffers;  // the areas and the tensors
};

Status resolveExecuteRequest(const ExecuteAreas& areas, uint32_t logicalCoreId, ExecuteRequest& request);

}  // namespace vrek::daxel::skel
