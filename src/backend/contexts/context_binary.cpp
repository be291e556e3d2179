#include "backend/contexts/context_binary.h"

#include "backend/router/context_blobs.h"
#include "formats/graph_blob/graph_blob.h"
#include "formats/graph_blob/weight_blob.h"
#include "platform/api_log.h"

namespace vrek::daxel {
namespace {

constexpr Status kUnusable = VREK_CONTEXT_ERROR_CREATE_FROM_BINARY;

Status readWeightsRecord(const OrxenContainer& container, const std::string& name, SharedWeightBlob& weights) {
  constexpr Status kInvalidArgument = VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
  OrxenRecord record;
  if (const Status status = systemOrxenGetRecordHandlesByPrefix(container, name, record)) {
    return API_FAIL(kInvalidArgument, "Failed to get shared weights records from Orxen with error %" PRIu64 "\n",
                    status);
  }
  if (const Status status = systemOrxenGetRecordData(record, weights.data)) {
    return API_FAIL(kInvalidArgument, "Failed to read weight blob with error %" PRIu64 "\n", status);
  }
  if (const Status status = blob::checkSharedWeightBlobMappability(weights.data, weights.far)) {
    return API_FAIL(kInvalidArgument, "Failed to check shared weight blob for NEAR/FAR mappability, err: %" PRIu64 "\n",
                    status);
  }
  return VREK_SUCCESS;
}

}  // namespace

Status ContextBinary::getCacheRecordFromOrxen() {
  if (!isOrxenContainer(binary_)) return VREK_SUCCESS;
  if (const Status status = systemOrxenOpenFromBuffer(binary_, container_.emplace())) {
    return API_FAIL(kUnusable, "Failed to create Orxen handle from binary buffer with error %" PRIu64 "\n", status);
  }
  const auto caches = systemOrxenGetRecordHandlesByType(*container_, OrxenRecordType::Cache, /*selectCache=*/true);
  if (caches.size() != 1) return API_FAIL(kUnusable, "No valid cache record found in Orxen\n");

  if (const Status status = systemOrxenGetRecordData(caches.front(), binary_); status || binary_.empty()) {
    return API_FAIL(kUnusable, "Failed to read cache record from Orxen with error %" PRIu64 "\n", status);
  }
  API_VERBOSE("Found Daxel cache record at %p with size %zu\n", static_cast<const void*>(binary_.data()),
              binary_.size());
  return VREK_SUCCESS;
}

Status ContextBinary::findContextBlob() {
  FoundContextBlob found;
  if (const Status status = getContextBlob(binary_, found)) {
    return API_FAIL(status, "Fail to get context blob with err %" PRIu64 "\n", status);
  }
  blob_ = found.bytes;
  apiVersion_ = found.backendApiVersion;
  deserializer_ = blob::createContextDeserializer(blob_);
  return deserializer_ ? VREK_SUCCESS : API_FAIL(kUnusable, "Failed to initialize deserializer\n");
}

Status ContextBinary::readContextBlobMetadata() {
  if (const Status status = deserializer_->validate()) {
    return API_FAIL(status, "Context binary validation failed with err %" PRIu64 "\n", status);
  }
  if (metadata().externalSharedWeights) return VREK_SUCCESS;
  for (const Bytes data : deserializer_->getSharedWeights()) {
    SharedWeightBlob weights = {.data = data};
    if (const Status status = blob::checkSharedWeightBlobMappability(data, weights.far)) {
      return API_FAIL(status, "Unable to check if weight blob is far mappable\n");
    }
    sharedWeights_.push_back(weights);
  }
  return VREK_SUCCESS;
}

Status ContextBinary::loadSharedWeightsFromOrxen() {
  for (const std::string& name : getSharedWeightBlobNames()) {
    SharedWeightBlob weights = {.external = true};
    if (const Status status = readWeightsRecord(*container_, name, weights)) return status;
    sharedWeights_.push_back(weights);
  }
  return VREK_SUCCESS;
}

Bytes ContextBinary::graphData(size_t index) const {
  Bytes data;
  return deserializer_->getGraphData(index, data) == VREK_SUCCESS ? data : Bytes();
}

// A graph that cannot be read names none; its own load will fail.
std::set<std::string> ContextBinary::getSharedWeightBlobNames() const {
  std::set<std::string> all;
  for (size_t index = 0; index < metadata().graphs.size(); ++index) {
    const Bytes graph = graphData(index);
    if (graph.empty()) {
      API_ERROR("Failed to get graph blob for graph %zu\n", index);
    } else if (auto names = blob::collectSharedWeightNamesFromPickle(graph)) {
      all.merge(*names);
    } else if (blob::getBlobFormat(graph) == blob::BlobFormat::Barrel) {
      API_ERROR("Failed to get core blob from barrel for graph %zu\n", index);
    } else {
      API_VERBOSE("Failed to retrieve shared weight blob names from pickle\n");
    }
  }
  return all;
}

}  // namespace vrek::daxel
