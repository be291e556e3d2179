// What the steps of loading and serializing a context leave for each other. The context holds one of each, guarded.
#pragma once

#include <vrek/context.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "backend/objects/graph.h"

namespace vrek::daxel {

// One graph of the context's binary.
struct GraphLoadRecord {
  std::shared_ptr<DaxelGraph> graph;
  std::span<const uint8_t> serialized;  // inside the client's binary
  int64_t binaryOffset = 0;
  int32_t preloadBufferIndex = -1;
};

// Shared weights that the client's callbacks supply.
struct ExtSharedWeights {
  uint64_t offset = 0;
  Vrek_ContextBinaryDmaDataResponse_t response = {.memory = {.fd = -1, .data = nullptr, .size = 0}, .dataOffset = 0};
  bool mapped = false;
};

// Has callbacks only in a context that was created with them.
class CallbackInfo {
 public:
  void addExtSharedWeights(uint64_t offset);
  std::span<ExtSharedWeights> getExtSharedWeights();
  void setVaReservationForExtSharedWeights(bool reserve);
  bool isVaReservationForExtSharedWeights() const { return callbacks && reserveVa_; }

  std::optional<Vrek_ContextBinaryCallback_t> callbacks;

 private:
  std::vector<ExtSharedWeights> extSharedWeights_;
  bool reserveVa_ = false;
};

struct EncryptionInfo {
  struct Segment {
    uint64_t offset = 0;
    uint64_t size = 0;
  };

  bool encrypted = false;
  std::span<const uint8_t> metadata;
  uint64_t blobCount = 0;
  std::map<uint64_t, std::vector<Segment>> segmentsOfBlob;
};

// One serialized graph inside a graph program.
struct GpeBlobRecord {
  const uint8_t* blob = nullptr;
  uint64_t blobOffset = 0;
  uint64_t weightOffset = 0;  // from the start of the blob
  uint64_t weightSize = 0;
};

// A program is named by the address of its serialized form.
struct GpeRecords {
  uint64_t getGpeBlobTotalSize(const void* program) const;
  void updateGpeIntermediateBufferSize(uint64_t size);

  std::map<const void*, std::vector<GpeBlobRecord>> blobs;
  uint64_t intermediateBufferSize = 0;
};

// Zeroed scratch buffers that live until the context is freed. 0 is not a key.
class OwnedBuffers {
 public:
  // Replaces the key's buffer; size 0 only frees it.
  bool allocateOwnedBuffer(uint64_t key, size_t size);
  uint8_t* getOwnedBuffer(uint64_t key);
  void freeOwnedBuffer(uint64_t key) { buffers_.erase(key); }
  void clearOwnedBuffers() { buffers_.clear(); }

 private:
  std::map<uint64_t, std::vector<uint8_t>> buffers_;
};

// The figures of one graph that a binary's summary reports.
struct GraphRamUsage {
  std::vector<uint64_t> spillFillBufferSizes;
  uint64_t spillFillSize = 0;
  uint64_t nativeKChannelSize = 0;
  uint64_t nativeVChannelSize = 0;
  bool isSafeShareIo = false;
  uint64_t ioTensorSize = 0;
  uint64_t opDataSize = 0;
  uint64_t constSize = 0;
  uint64_t ddrTensorSize = 0;
  uint64_t sharedWeightsSize = 0;
};

struct RamUsageSummary {
  std::map<uint64_t, GraphRamUsage> graphs;  // by graph handle
  uint32_t serializationMode = 0x7FFFFFFF;
};

// What the context needs of its process domain, in bytes.
struct MemoryAccount {
  uint64_t getFixedMemory() const { return adapterBufferEstimate + nearSharedWeightsSize; }

  uint64_t estimatedPdSize = 0;
  uint64_t adapterBufferEstimate = 0;
  uint64_t nearSharedWeightsSize = 0;
  uint64_t total = 0;  // the fixed memory and that of the loaded graphs
  std::set<DaxelDeviceKey> failedPds;
};

// The buffers that the context shares with others or takes from the client. Groups are named by their first context.
struct BufferSharing {
  uint32_t requestedGroup = 0;  // for concurrent resource sharing; 0 founds one
  uint64_t requestedSpillFillSize = 0;
  uint32_t spillFillGroup = 0;
  uint32_t adapterBufferGroup = 0;
  uint32_t sharedResourceGroup = 0;
  uint64_t sharedResourceSlot = 0;
  uint32_t externalSpillFill = 0;  // memory handles
  uint32_t externalVtcmBackup = 0;
};

}  // namespace vrek::daxel
