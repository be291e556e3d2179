// A graph's settings as the host sends them, whole when it loads or aborts a graph, and in part to reconfigure one.
#pragma once

#include <vrek/priority.h>

#include <array>
#include <string>
#include <vector>

#include "formats/wire/binary_buffer.h"

namespace vrek {

// Opens the optional registry slot, or list of slots, at the end of a load request.
inline constexpr uint32_t kRegistrySlotTag = 0xBE990035;

// What the host knows of an input or output. The DSP carries it without interpreting it.
struct GraphIoTensorRecord {
  std::array<uint32_t, 4> words{};
  std::vector<uint32_t> values;

  static bool fields(auto& wire, auto& self) {
    return wire(self.words[0], self.words[1], self.words[2], self.words[3], self.values);
  }
  bool operator==(const GraphIoTensorRecord&) const = default;
};

struct GraphRecord {
  static constexpr uint64_t kThreadsNotSet = 1001;

  std::string name;
  uint64_t graphId = 0;
  Vrek_Priority_t executionPriority = VREK_PRIORITY_DEFAULT;
  uint64_t sorvikThreads = 0;
  uint64_t dulmarThreads = kThreadsNotSet;
  uint32_t vtcmTotalSize = 0;
  uint32_t vtcmOffset = 0;
  uint8_t flagA = 0;  // carried, not interpreted
  uint8_t flagB = 0;  // carried, not interpreted
  uint8_t ioDmaBypass = 1;
  uint64_t contextId = 0;
  uint64_t registrySlot = 0;  // the handle that the host wants the graph to get; 0 for any
  uint8_t enablePravu = 0;    // compress activations
  uint32_t slcMode = 0;
  uint8_t loadedGraphFlag = 0;  // keep VTCM cached after an execution
  uint8_t fp16ClampOverflow = 0;
  // A writer keeps the two counts equal to the lists' sizes, unless both lists are empty. Read at their full width.
  uint64_t numInputs = 0;
  uint64_t numOutputs = 0;
  std::vector<GraphIoTensorRecord> inputs;
  std::vector<GraphIoTensorRecord> outputs;

  // Not on the wire: a context's loader fills these from the context's metadata and request.
  uint8_t pravuWeightCompression = 0;
  uint32_t enablePakrod = 0;
  uint8_t deferredCompiles = 0;
  uint32_t vtcmRequestTimeout = 0;

  bool operator==(const GraphRecord&) const = default;
};

using SkelGraphInfo = GraphRecord;

// A record that is cut short is left with the default priority.
bool readGraphRecord(BinaryBuffer& cursor, GraphRecord& record);
bool writeGraphRecord(BinaryBuffer& cursor, const GraphRecord& record);

// A record that is cut short keeps the priority that it had.
bool readGraphConfigRecord(BinaryBuffer& cursor, GraphRecord& record);
bool writeGraphConfigRecord(BinaryBuffer& cursor, const GraphRecord& record);

}  // namespace vrek
