/*
 * Writes and reads the container by blob name: one blob for the metadata, and numbered ones for
 * graphs and shared weights. On the writing side, planContainer serves both the size calculation
 * and the real layout, so the same request gives the same blobs in both; the slots are then found
 * by name. On the reading side, validate() maps names to bytes and keeps views into the caller's
 * buffer, which the getters hand out.
 */
#include "formats/context_blob/context_blob.h"

#include "platform/api_log.h"

namespace vrek::daxel::blob {
namespace {

// Writer and reader meet only through these names, so changing one makes blobs that are already
// stored unreadable. Index 2 gives GRAPH_2 and WEIGHTS_2.
constexpr const char* kMetadataName = "CONTEXT_METADATA";
std::string graphName(size_t index) { return "GRAPH_" + std::to_string(index); }
std::string weightsName(size_t index) { return "WEIGHTS_" + std::to_string(index); }

// All three parts must match, so 4.0.7 is refused just as 5.0.0 is.
bool isSupported(Vrek_Version_t version) {
  const auto [major, minor, patch] = kContextBlobVersion;
  return version.major == major && version.minor == minor && version.patch == patch;
}

// Registers every blob of the request, and gives the bytes of the metadata.
Vrek_ErrorHandle_t planContainer(const BlobSizeRequest& request, GBCBuilder& container,
                                 std::vector<uint8_t>& metadata) {
  // The reader expects a graph blob for each graph in the metadata, so the two counts must agree.
  if (request.graphSizes.size() != request.context.graphs.size()) return VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
  // The metadata has to be serialized even when only the size is wanted, since its length is
  // registered below.
  if (const auto status = serializeContextMetadata(request.context, metadata)) return status;

  const auto registerAll = [&](const std::vector<uint64_t>& sizes, auto nameOf) {
    for (size_t i = 0; i < sizes.size(); ++i) container.registerBlob({nameOf(i), sizes[i], request.alignment});
  };
  container.registerBlob({kMetadataName, metadata.size(), alignof(uint64_t)});
  registerAll(request.graphSizes, graphName);
  if (!request.context.externalSharedWeights) registerAll(request.sharedWeightSizes, weightsName);
  return VREK_SUCCESS;
}

}  // namespace

Vrek_ErrorHandle_t getContextBlobVersion(Bytes blob, Vrek_Version_t& version) {
  if (!blob.data()) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT, "Invalid buffer. Cannot read context blob version.");
  }
  return gbcGetVersion(blob, version);
}

Vrek_ErrorHandle_t GBCDeserializer::validate() {
  std::vector<GBCBlobDescriptor> descriptors;
  if (gbcValidateBuffer(blob_) != VREK_SUCCESS || gbcGetBlobDescriptors(blob_, descriptors) != VREK_SUCCESS) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT, "Invalid blob container format\n");
  }
  std::unordered_map<std::string, Bytes> blobs;
  // If a name occurs twice, emplace keeps the first blob.
  for (const GBCBlobDescriptor& descriptor : descriptors) blobs.emplace(descriptor.name, descriptor.data);

  // A missing name yields empty bytes here, so a container without metadata is left to the
  // deserializer to judge.
  if (const auto status = deserializeContextMetadata(blobs[kMetadataName], metadata_)) return status;
  metadataBlock_ = blobs[kMetadataName];
  graphs_.clear();
  sharedWeights_.clear();
  // A graph without a blob gets an empty entry, which keeps the indices in step with the metadata;
  // getGraphData refuses that entry later.
  for (size_t i = 0; i < metadata_.graphs.size(); ++i) graphs_.push_back(blobs[graphName(i)]);
  // The metadata does not say how many weight blobs there are, so they are counted up to the first
  // gap: with WEIGHTS_0 and WEIGHTS_2, only the first is found.
  for (size_t i = 0; blobs.contains(weightsName(i)); ++i) sharedWeights_.push_back(blobs[weightsName(i)]);
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t GBCDeserializer::getGraphData(size_t index, Bytes& data) const {
  // Before validate() has succeeded the list is empty, and every index fails here.
  if (index >= graphs_.size() || graphs_[index].empty()) return VREK_CONTEXT_ERROR_CREATE_FROM_BINARY;
  data = graphs_[index];
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t GBCSerializer::calculateSize(const BlobSizeRequest& request, uint64_t& size) const {
  // A local container leaves the member untouched, so sizes can be asked for while a blob is being
  // written.
  GBCBuilder container;
  std::vector<uint8_t> metadata;
  if (const auto status = planContainer(request, container, metadata)) return status;
  size = container.calculateSize();
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t GBCSerializer::initializeForWriting(const BlobSizeRequest& request, MutableBytes buffer) {
  // Drops the blobs of an earlier request, so that one serializer can write several blobs in turn.
  container_ = {};
  std::vector<uint8_t> metadata;
  MutableBytes slot;
  if (const auto status = planContainer(request, container_, metadata)) return status;
  // All blobs must be registered before the buffer is laid out, and slots can be asked for only
  // after that.
  if (const auto status = container_.initializeBuffer(buffer, kContextBlobVersion)) return status;
  if (const auto status = container_.getBlobData(kMetadataName, slot)) return status;
  std::ranges::copy(metadata, slot.begin());
  return VREK_SUCCESS;
}

Vrek_ErrorHandle_t GBCSerializer::getGraphWriteSlot(size_t index, MutableBytes& slot) const {
  return container_.getBlobData(graphName(index), slot);
}

Vrek_ErrorHandle_t GBCSerializer::getWeightWriteSlot(size_t index, MutableBytes& slot) const {
  return container_.getBlobData(weightsName(index), slot);
}

// Checks only the version; the caller must still call validate() before using the contents.
std::unique_ptr<GBCDeserializer> createContextDeserializer(Bytes blob) {
  Vrek_Version_t version{};
  if (getContextBlobVersion(blob, version) != VREK_SUCCESS || !isSupported(version)) return nullptr;
  return std::make_unique<GBCDeserializer>(blob);
}

std::unique_ptr<GBCSerializer> createContextSerializer(Vrek_Version_t version) {
  if (isSupported(version)) return std::make_unique<GBCSerializer>();
  API_ERROR("Serialization not supported for requested version %u.%u.%u", version.major, version.minor, version.patch);
  return nullptr;
}

}  // namespace vrek::daxel::blob
