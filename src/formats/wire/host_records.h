// The payloads of the host's commands that abort, free and reconfigure.
#pragma once

#include <vrek/priority.h>

#include <map>

#include "formats/wire/fields.h"

namespace vrek {

inline constexpr Magic kGraphMagic{0xBE600012};
inline constexpr Magic kGraphListMagic{0xBE600013};

// Names one inference; its graph is found by the two ids or by the registry id.
struct AsyncAbortRecord {
  uint64_t contextId = 0;
  uint64_t graphId = 0;
  uint64_t graphRegistryId = 0;
  uint64_t inferenceId = 0;
  uint8_t uidSuffix = 0;

  static bool fields(auto& wire, auto& self) {
    return wire(self.contextId, kGraphMagic, self.graphId, self.graphRegistryId, self.inferenceId, self.uidSuffix);
  }
};
inline constexpr auto& readAsyncAbortRecord = readRecord<AsyncAbortRecord>;
inline constexpr auto& writeAsyncAbortRecord = writeRecord<AsyncAbortRecord>;

inline constexpr auto& readContextIdRecord = readRecord<uint64_t>;
inline constexpr auto& writeContextIdRecord = writeRecord<uint64_t>;

struct DeferredCompileRecord {
  uint64_t contextId = 0;
  uint64_t graphId = 0;

  static bool fields(auto& wire, auto& self) { return wire(self.contextId, self.graphId); }
};
inline constexpr auto& readDeferredCompileRecord = readRecord<DeferredCompileRecord>;
inline constexpr auto& writeDeferredCompileRecord = writeRecord<DeferredCompileRecord>;

struct ContextFreeRecord {
  uint64_t contextId = 0;
  std::vector<uint64_t> graphIds;
  bool clearSignal = false;

  static bool fields(auto& wire, auto& self) {
    return wire(self.contextId, kGraphListMagic, self.graphIds, self.clearSignal);
  }
};
inline constexpr auto& readContextFreeRecord = readRecord<ContextFreeRecord>;
inline constexpr auto& writeContextFreeRecord = writeRecord<ContextFreeRecord>;

// Moves graphs to the environment of another priority.
struct GraphEnvSwitchRecord {
  uint64_t contextId = 0;
  Vrek_Priority_t priority = VREK_PRIORITY_DEFAULT;
  std::vector<uint64_t> graphIds;

  static bool fields(auto& wire, auto& self) {
    return wire(self.contextId, self.priority, kGraphListMagic, self.graphIds);
  }
};
inline constexpr auto& readGraphEnvSwitchRecord = readRecord<GraphEnvSwitchRecord>;
inline constexpr auto& writeGraphEnvSwitchRecord = writeRecord<GraphEnvSwitchRecord>;

// The remaining records belong to the protocol, but no command of this library reads them.

struct ContextConfigRecord {
  uint64_t id = 0;
  Vrek_Priority_t priority = VREK_PRIORITY_DEFAULT;
  std::vector<uint64_t> ids;
  std::vector<Triple> triples;

  static bool fields(auto& wire, auto& self) { return wire(self.id, self.priority, self.ids, self.triples); }
};
// A record that is cut short is left with the default priority.
bool readContextConfigRecord(BinaryBuffer& cursor, ContextConfigRecord& record);
inline constexpr auto& writeContextConfigRecord = writeRecord<ContextConfigRecord>;

struct TripleListRecord {
  uint64_t id = 0;
  std::vector<Triple> triples;
  std::array<uint32_t, 3> values{};
  std::array<uint8_t, 2> flags{};

  static bool fields(auto& wire, auto& self) {
    return wire(self.id, self.triples, self.values[0], self.values[1], self.values[2], self.flags[0], self.flags[1]);
  }
};
inline constexpr auto& readTripleListRecord = readRecord<TripleListRecord>;
inline constexpr auto& writeTripleListRecord = writeRecord<TripleListRecord>;

using BufferFeatures = std::map<uint32_t, uint8_t>;

// Writes nothing, and succeeds, unless there is one item for each id.
bool writeFeatureBufferRecord(BinaryBuffer& cursor, const std::vector<uint64_t>& ids, uint64_t value,
                              const uint32_t* items, uint32_t count, const BufferFeatures& features);
bool writeSingleFeatureBufferRecord(BinaryBuffer& cursor, uint64_t id, uint64_t value, uint32_t item,
                                    const BufferFeatures& features);

}  // namespace vrek
