#include "formats/wire/graph_record.h"

#include "formats/wire/host_records.h"
#include "platform/api_log.h"

namespace vrek {
namespace {

constexpr uint32_t kTensorListsTag = 0xBE990034;

// The graph runtime takes a VTCM size or offset as a signed word, whose negative values mean "unset": a host's value
// must stay below them.
constexpr uint64_t kLargestVtcmSetting = INT32_MAX;

bool fixedFields(auto&& wire, auto& graph) {
  return wire(graph.contextId, kGraphMagic, graph.graphId, graph.name, graph.executionPriority, graph.sorvikThreads,
              graph.dulmarThreads, bounded(graph.vtcmTotalSize, kLargestVtcmSetting),
              bounded(graph.vtcmOffset, kLargestVtcmSetting), graph.enablePravu, graph.flagA, graph.flagB,
              graph.ioDmaBypass, graph.slcMode, graph.loadedGraphFlag, graph.fp16ClampOverflow,
              asCount(graph.numInputs), asCount(graph.numOutputs));  // even where no lists follow
}

bool optionalSections(auto&& wire, auto& graph) {
  const auto tensorLists = [&] {
    return wire.list(graph.inputs, graph.numInputs) && wire.list(graph.outputs, graph.numOutputs);
  };
  const auto registrySlot = [&] { return wire(graph.registrySlot); };
  return wire.section(kTensorListsTag, !graph.inputs.empty() || !graph.outputs.empty(), tensorLists) &&
         wire.section(kRegistrySlotTag, graph.registrySlot != 0, registrySlot);
}

bool configFields(auto&& wire, auto& graph) {
  return wire(graph.contextId, graph.graphId, graph.executionPriority, graph.enablePravu, graph.sorvikThreads,
              graph.dulmarThreads, bounded(graph.vtcmTotalSize, kLargestVtcmSetting),
              bounded(graph.vtcmOffset, kLargestVtcmSetting), graph.slcMode, graph.loadedGraphFlag,
              graph.fp16ClampOverflow);
}

}  // namespace

bool readGraphRecord(BinaryBuffer& cursor, GraphRecord& record) {
  if (!fixedFields(FieldReader(cursor), record)) {
    record.executionPriority = VREK_PRIORITY_DEFAULT;
    return false;
  }
  record.inputs.clear();
  record.outputs.clear();
  return optionalSections(FieldReader(cursor), record);
}

bool writeGraphRecord(BinaryBuffer& cursor, const GraphRecord& record) {
  return fixedFields(FieldWriter(cursor), record) && optionalSections(FieldWriter(cursor), record);
}

bool readGraphConfigRecord(BinaryBuffer& cursor, GraphRecord& record) {
  const Vrek_Priority_t previousPriority = record.executionPriority;
  if (configFields(FieldReader(cursor), record)) return true;
  record.executionPriority = previousPriority;
  return API_FAIL(false, "Failed to read graph config data\n");
}

bool writeGraphConfigRecord(BinaryBuffer& cursor, const GraphRecord& record) {
  return configFields(FieldWriter(cursor), record);
}

}  // namespace vrek
