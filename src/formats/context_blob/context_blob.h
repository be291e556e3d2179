// The context blob, the backend's own part of a context binary: a GBC container with the context's metadata, one blob
// for each graph and one for each block of shared weights.
#pragma once

#include "formats/context_blob/context_metadata.h"
#include "formats/gbc/gbc_builder.h"

namespace vrek::daxel::blob {

// The only version that is read and written.
inline constexpr Vrek_Version_t kContextBlobVersion{4, 0, 6};
inline constexpr uint64_t kContextBlobAlignment = 4096;

Vrek_ErrorHandle_t getContextBlobVersion(Bytes blob, Vrek_Version_t& version);

// Reads a blob in place; the blob must outlive it and the bytes that it hands out.
class GBCDeserializer {
 public:
  explicit GBCDeserializer(Bytes blob) : blob_(blob) {}

  // Checks the container and reads the metadata. Until it has succeeded, the context is empty.
  Vrek_ErrorHandle_t validate();

  const ContextMetadata& metadata() const { return metadata_; }
  Bytes metadataBlock() const { return metadataBlock_; }  // as a host hands it to the skel

  Vrek_ErrorHandle_t getGraphData(size_t index, Bytes& data) const;
  const std::vector<Bytes>& getSharedWeights() const { return sharedWeights_; }

  static constexpr bool supportsEncryptionInfo() { return false; }

 private:
  Bytes blob_;
  Bytes metadataBlock_;
  ContextMetadata metadata_;
  std::vector<Bytes> graphs_;
  std::vector<Bytes> sharedWeights_;
};

struct BlobSizeRequest {
  ContextMetadata context;
  std::vector<uint64_t> graphSizes;         // one for each graph of the context
  std::vector<uint64_t> sharedWeightSizes;  // ignored when the context's shared weights are external
  uint64_t alignment = kContextBlobAlignment;
};

// Writes a blob in place: calculateSize, allocate, initializeForWriting, then fill every slot.
class GBCSerializer {
 public:
  Vrek_ErrorHandle_t calculateSize(const BlobSizeRequest& request, uint64_t& size) const;
  Vrek_ErrorHandle_t initializeForWriting(const BlobSizeRequest& request, MutableBytes buffer);

  Vrek_ErrorHandle_t getGraphWriteSlot(size_t index, MutableBytes& slot) const;
  Vrek_ErrorHandle_t getWeightWriteSlot(size_t index, MutableBytes& slot) const;

 private:
  GBCBuilder container_;
};

// Both give null for any other version than ours.
std::unique_ptr<GBCDeserializer> createContextDeserializer(Bytes blob);
std::unique_ptr<GBCSerializer> createContextSerializer(Vrek_Version_t version);

}  // namespace vrek::daxel::blob
