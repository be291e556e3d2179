// The first step of a serialization: measuring the context's graphs, sharing their weights and laying out the context
// blob. The context keeps the result, so that a size query and the write that follows it do this work once, for as
// long as nothing that it was made from has changed: the context's graphs, and the settings of the context and of each
// graph, its priority among them.
#pragma once

#include "backend/provider/bundle.h"
#include "backend/router/router_base.h"
#include "formats/context_blob/context_blob.h"

namespace vrek::daxel {

class ContainerRecords;

struct PreparedContext {
  // What a preparation was made from, as it began.
  struct Source {
    std::vector<uint32_t> graphHandles;
    uint64_t contextSettingChanges = 0;
    std::vector<uint64_t> graphSettingChanges;  // in the order of the handles
    bool operator==(const Source&) const = default;
  };

  uint64_t sharedWeightsSize() const;

  Source source;
  std::vector<std::shared_ptr<DaxelGraph>> graphs;  // in the order of their handles
  std::vector<uint64_t> graphSizes;                 // without the weights that are shared
  std::optional<WeightSharing> sharing;
  blob::BlobSizeRequest layout;
  uint64_t blobSize = 0;
};

// `container` is null unless the binary is to go into one.
Status contextPrepareForSerialization(Bundle& bundle, DaxelContext& context, ContainerRecords* container,
                                      std::shared_ptr<const PreparedContext>& prepared);

inline void clearSerializationState(DaxelContext& context) { context.serialization.exchange({}); }

}  // namespace vrek::daxel
