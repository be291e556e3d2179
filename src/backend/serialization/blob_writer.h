// Fills the context blob of a prepared context: the platform writes each blob of shared weights and each graph into the
// slot that the layout gives it. What the written graphs say about their memory is recorded in the context.
#pragma once

#include "backend/serialization/prepared_context.h"

namespace vrek::daxel {

// The serialization mode in which all of a graph's figures are recorded, and not only its spill-fill sizes.
inline constexpr uint32_t kFullRamUsageSummary = 2;

struct WrittenBlob {
  std::vector<uint8_t> bytes;
  std::set<std::string> sharedWeightNames;  // that the graphs refer to; collected only for a container
};

// With a container, the shared weights become records of that.
Status contextWriteSerializedBinary(Bundle& bundle, DaxelContext& context, const PreparedContext& prepared,
                                    ContainerRecords* container, WrittenBlob& written);

}  // namespace vrek::daxel
