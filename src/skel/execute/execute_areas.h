// The three areas of shared memory in which the host describes one execution (`formats/wire/execute_records.h`).
//
// The host can write to them at any time, so each value is read once, through the field reader, and everything that an
// execution takes from them is read and checked before anything is done.
#pragma once

#include <optional>

#include "backend/profile/flat_records.h"
#include "formats/wire/execute_records.h"
#include "formats/wire/host_words.h"
#include "skel/state/loaded_graph.h"

namespace vrek::daxel::skel {

struct ExecuteAreas {
  Area inputs;
  Area inouts;
  Area outputs;

  static bool fields(auto& wire, auto& self) { return wire(self.inputs, self.inouts, self.outputs); }
};

// As queue messages and the polling record hold them: words of 4 bytes.
struct NarrowArea {
  uint32_t address = 0;
  uint32_t size = 0;

  static bool fields(auto& wire, auto& self) { return wire(packed(self.address), packed(self.size)); }
};

struct NarrowAreas {
  ExecuteAreas widened() const {
    return {{inputs.address, inputs.size}, {inouts.address, inouts.size}, {outputs.address, outputs.size}};
  }

  NarrowArea inputs;
  NarrowArea inouts;
  NarrowArea outputs;

  static bool fields(auto& wire, auto& self) { return wire(self.inputs, self.inouts, self.outputs); }
};

inline GraphVariantKey keyOf(const ExecuteRecord& record) {
  return {record.contextId, record.graphId, record.mcContextId};
}

// The status of an execution whose areas do not hold what it needs: too short, or holding a value out of range.
Status statusOf(ReadOutcome outcome);

// The inputs area, as far as its tensors.
struct InputsHeader {
  static ReadOutcome read(const HostWords& area, InputsHeader& header);

  InputsAreaHead head;
  std::vector<IoReservedEntry> reservedEntries;
  uint64_t recordOffset = 0;
  ExecuteRecord record;
};

// The tensors of one direction, as one core sees them.
struct TensorSection {
  std::vector<TensorRecord> records;
  std::vector<uint64_t> recordOffsets;  // in the area
  std::vector<WindowValue> addresses;   // of a core but the first, from its table; empty for the first
};

// The areas of one execution, resolved and read, as one core sees them: read once, before anything is done, and what
// the execution takes from them is this record's. The words of the in/out and outputs areas are kept only for the
// answers that the host reads there.
struct ExecuteRequest {
  // Points the graph's descriptors at the host's tensors, all batches of which must be mapped and long enough.
  Status bindGraphIo(LoadedGraph& graph);
  // Writes the sizes and rank that each output has after the run into the header of its record, where the host reads
  // them; a record whose values the run left as they were is not written.
  void returnOutputShapes(const LoadedGraph& graph) const;

  HostWords inouts;
  HostWords outputs;
  FlatProfile profile;  // the in/out area's record, as read before the run; the profile's writer fills it after
  std::optional<Area> reservedSpace;  // that the in/out area names, whose cache is cleaned before the run
  uint32_t logicalCoreId = 0;
  InputsHeader header;
  TensorSection inputTensors;
  TensorSection outputTensors;
  HeldBuffers buffers;  // the areas and the tensors
};

Status resolveExecuteRequest(const ExecuteAreas& areas, uint32_t logicalCoreId, ExecuteRequest& request);

// The inputs area of an execution that will not run, as far as it names the inference: for an abort that goes with it.
std::optional<ExecuteRecord> readExecuteRecord(const Area& inputs);

}  // namespace vrek::daxel::skel
