// Loads one graph for the host, whichever command has brought it, and takes it away again.
#pragma once

#include "formats/wire/graph_record.h"
#include "skel/commands/command.h"
#include "skel/state/context_signal_map.h"
#include "skel/state/loaded_graph.h"

namespace vrek::daxel::skel {

// A range of DSP addresses. Address 0 is none.
using Region = WeightsVaEntry;

// The host's buffers that a graph is loaded with, and goes on using.
struct GraphBuffers {
  std::vector<Region> weights;  // the shared ones, then the graph's own near and far ones
  uint64_t sharedWeightsCount = 0;
  Region replaceableWeights;
  Region spillFill;
  Region mcSpillFill;
  Region vtcmBackup;
  uint64_t intermediateBufferVa = 0;  // of a program, which knows the size
};

struct MultiCoreSettings {
  uint32_t numCores = 1;
  uint32_t coreId = 0;
  uint64_t variant = 0;
  bool useNearMem = false;
  Bytes metadata;
};

// How to load on several threads, for which each needs to know beforehand how much memory its part will take.
struct ConcurrencySettings {
  static constexpr size_t kPatchSize = 159;

  bool enabled = false;
  bool versionsMatch = false;  // the binary's own figures hold for this runtime
  uint32_t extraSizeKb = 0;    // otherwise, a margin on top of them
  std::string patch;           // or a correction; a load replaces "measure" with the one that it has found
};

// A graph that shares VTCM with the other graphs of its context names their group. Any negative group is none.
inline constexpr int32_t kNoVtcmContextGroup = -1;

struct GraphLoad {
  GraphVariantKey key() const { return {record.contextId, record.graphId, multiCore.variant}; }

  Bytes blob;  // a serialized graph or program
  GraphRecord record;
  GraphBuffers buffers;
  MultiCoreSettings multiCore;
  ConcurrencySettings concurrency;
  int32_t vtcmContextGroup = kNoVtcmContextGroup;
  bool useContextSignalMap = false;
  AbortableLoad abortable;                       // the load's record in the context signal map, if it uses one
  std::optional<WeightBuffers> reservedWeights;  // the caller has mapped them
  VrekProfile_EventType_t profileEvent = VREK_PROFILE_EVENT_NONE;
};

// Holds no lock while the graph runtime loads. A failure leaves nothing behind; success answers the graph in `loaded`,
// which is what a later undo of the caller's must name, since its key may be another's by then.
Status initGraphWithSettings(Bundle& bundle, GraphLoad& load, ProfileWriter& profile, GraphPtr& loaded);

// Waits for a running execution. False when someone else has destroyed the graph first; whatever has taken its key
// meanwhile stays.
bool destroyGraph(Bundle& bundle, const GraphPtr& graph, const char* occasion);

// Removes the backend's record of a context, if loading has made it and no graph is left in it.
void releaseBackendContext(Bundle& bundle, uint64_t contextId);

}  // namespace vrek::daxel::skel
