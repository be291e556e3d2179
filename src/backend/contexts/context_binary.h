// A client's buffer, opened down to the metadata, the graphs and the shared weights of the context that it holds.
//
//   model container (optional) > context binary > context blob > graphs, shared weights
//
// Nothing is copied: all bytes stay where the client has them.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/status.h"
#include "container/model_container.h"
#include "formats/context_blob/context_blob.h"

namespace vrek::daxel {

// Sizes that feed a reservation are rounded up to this.
inline constexpr uint64_t kReservationGranule = mebibytes(2);
constexpr uint64_t roundUpForReservation(uint64_t size) { return saturatingRoundUp(size, kReservationGranule); }

struct SharedWeightBlob {
  Bytes data;
  bool far = false;
  bool external = false;  // a record of the container, and no part of the context blob
};

// The steps are to be taken in the order of their declarations.
class ContextBinary {
 public:
  explicit ContextBinary(Bytes buffer) : binary_(buffer) {}

  // In a model container, goes on with the one cache that suits the SoC.
  Status getCacheRecordFromOrxen();
  Status findContextBlob();
  // After a failure the metadata may be that of an empty context.
  Status readContextBlobMetadata();
  bool hasSharedWeightsInOrxen() const { return container_ && metadata().externalSharedWeights; }
  Status loadSharedWeightsFromOrxen();

  bool isFromOrxen() const { return container_.has_value(); }
  Vrek_Version_t apiVersion() const { return apiVersion_; }
  Bytes contextBlob() const { return blob_; }
  const blob::ContextMetadata& metadata() const { return deserializer_->metadata(); }
  // Empty if the blob lacks the graph.
  Bytes graphData(size_t index) const;
  const std::vector<SharedWeightBlob>& sharedWeights() const { return sharedWeights_; }

  // From the start of the context binary.
  int64_t offsetOf(Bytes part) const { return part.data() - binary_.data(); }

 private:
  std::set<std::string> getSharedWeightBlobNames() const;

  Bytes binary_;
  std::optional<OrxenContainer> container_;
  Bytes blob_;
  Vrek_Version_t apiVersion_{};
  std::unique_ptr<blob::GBCDeserializer> deserializer_;
  std::vector<SharedWeightBlob> sharedWeights_;
};

}  // namespace vrek::daxel
