// The request that creates a context from a binary which the host has taken apart: its metadata, its serialized graphs,
// and the addresses of the buffers that the host has prepared for them. Blocks are used where they lie in the request.
#pragma once

#include "skel/load/graph_init.h"

namespace vrek::daxel::skel {

// The device that the host believes it is loading onto.
struct ValidationTarget {
  uint32_t vtcmSizeKb = 0;
  uint32_t arch = 0;
  uint32_t hardwareThreads = 0;
  uint32_t coreCount = 0;  // 0 means 1
  uint32_t sorvikThreads = 0;
  uint32_t dulmarThreads = 0;
  uint32_t fennorThreads = 0;
  uint8_t ioDmaBypass = 0;

  // One field of packed words, padded to 8 bytes as every field is.
  static bool fields(auto& wire, auto& self) {
    return wire(packed(self.vtcmSizeKb), packed(self.arch), packed(self.hardwareThreads), packed(self.coreCount),
                packed(self.sorvikThreads), packed(self.dulmarThreads), packed(self.fennorThreads), Unread{14},
                packed(self.ioDmaBypass), Unread{1 + 4});
  }
};

// What the request says of the graph at one position in the metadata.
struct GraphEntry {
  static constexpr uint32_t kNotReplaceable = UINT32_MAX;

  Region mcSpillFill;
  Region spillFill;
  uint32_t replaceableIndex = kNotReplaceable;  // among its weights
  Bytes mcMetadata;
  uint64_t intermediateBufferVa = 0;
  uint64_t registrySlot = 0;
};

struct ContextBinRequest {
  uint64_t contextId = 0;
  bool useContextSignalMap = false;
  uint32_t vtcmRequestTimeout = 0;
  bool deferredCompiles = false;

  bool legacyMetadata = false;
  MutableBytes metadata;
  std::vector<MutableBytes> blobs;  // an empty one is not to be loaded
  std::vector<GraphEntry> graphs;

  uint32_t strictValidation = 0;
  ValidationTarget target{};

  ConcurrencySettings concurrency;  // as far as it holds for all graphs
  std::string concurrentGraphs;     // '1' for each graph that may load on several threads
  MutableBytes patchSlots;          // a text for each graph, or empty

  MultiCoreSettings multiCore;
  Region vtcmBackup;
  int32_t vtcmContextGroup = kNoVtcmContextGroup;

  uint64_t weightListCount = 0;
  uint64_t sharedWeightsCount = 0;
  std::map<uint64_t, std::vector<Region>> weights;  // by graph id
  SwVaResBufMapInfo reservedSharedWeights;
  std::multimap<uint64_t, NswVaResBufMapInfo> reservedOwnWeights;  // by graph id
};

// On success every list that is given for each graph has an element for each of `graphs`, except `blobs`.
Status readContextBinRequest(BinaryBuffer& cursor, ContextBinRequest& request);

}  // namespace vrek::daxel::skel
