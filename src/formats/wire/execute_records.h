// The records in which a host describes one execution, in the three areas of shared memory that it names:
//
//   inputs:   core count, reserved input and output buffers, the ExecuteRecord, the input tensors
//   in/out:   the profile record
//   outputs:  core count, the output tensors
//
// Unlike a command's, these records pack some of their words; those are Packed fields, and the cells that the host
// gives 8 bytes are read at all 8.
#pragma once

#include "formats/wire/fields.h"

namespace vrek {

// A context's graph runs on at most this many cores, and a packet names the areas of no more.
inline constexpr uint64_t kMostExecuteCores = 8;

// The start of the inputs area.
struct InputsAreaHead {
  uint64_t coreCount = 0;  // below 2 for a graph of one core
  uint64_t reservedEntryCount = 0;

  static bool fields(auto& wire, auto& self) {
    return wire(bounded(self.coreCount, kMostExecuteCores), asCount(self.reservedEntryCount));
  }
};

// A host buffer that is mapped at a reserved address for the length of the execution. Each core of a graph maps its
// own part of it, at the base address plus that core's offset.
struct IoReservedEntry {
  uint64_t size = 0;
  int32_t fd = -1;
  uint64_t baseAddress = 0;
  uint32_t mapOperation = 0;
  std::vector<WindowValue> offsets;  // by core

  static bool fields(auto& wire, auto& self) {
    uint64_t count = self.offsets.size();
    return wire(asCount(count), asLength(self.size), self.fd, asAddress(self.baseAddress), self.mapOperation) &&
           wire.list(self.offsets, count);
  }
};

struct ExecuteRecord {
  static constexpr uint64_t kSize = 88;

  uint64_t contextId = 0;
  uint64_t graphId = 0;
  bool longTensorRecords = false;
  uint32_t vtcmRequestTimeout = 0;  // 0 leaves the graph's own setting
  uint64_t batchCount = 0;
  uint64_t inferenceId = 0;
  uint8_t uidSuffix = 0;
  uint8_t signalBound = 0;  // the host may abort the inference
  uint64_t mcContextId = 0;

  static bool fields(auto& wire, auto& self) {
    return wire(self.contextId, self.graphId, Unread{8}, self.longTensorRecords, self.vtcmRequestTimeout,
                asCount(self.batchCount), Unread{16}, self.inferenceId, packed(self.uidSuffix),
                packed(self.signalBound), Unread{6}, self.mcContextId);
  }
};

// One input or output. The short form packs its rank and address into words of 4 bytes; the long form gives each a
// cell of 8.
struct TensorRecord {
  static constexpr uint64_t kShortSize = 80;
  static constexpr uint64_t kLongSize = 88;
  static constexpr uint64_t kDimsOffset = 24;
  static constexpr uint64_t kRankOffset = 56;

  bool longForm = false;  // not on the wire: the execute record says which
  uint32_t kind = 0;
  uint32_t dataElsewhere = 0;  // 0 when the data follows the record
  std::array<uint32_t, 8> dims{};
  uint32_t rank = 0;
  uint32_t address = 0;
  uint32_t bytesPerBatch = 0;
  uint32_t validLength = 0;
  uint32_t dtype = 0;

  uint64_t size() const { return longForm ? kLongSize : kShortSize; }

  static bool fields(auto& wire, auto& self) {
    const auto place = [&] {
      return self.longForm ? wire(self.rank, asAddress(self.address)) : wire(packed(self.rank), packed(self.address));
    };
    return wire(packed(self.kind), packed(self.dataElsewhere), Unread{16}, self.dims) && place() &&
           wire(packed(self.bytesPerBatch), packed(self.validLength), packed(self.dtype), Unread{4});
  }
};

}  // namespace vrek
