// Describes a prepared context in the record that heads its binary, and by which a loader later chooses among caches.
#pragma once

#include "backend/serialization/prepared_context.h"
#include "formats/context_binary/binary_metadata.h"

namespace vrek::daxel {

// The version is 1 or 3. The record also points into `prepared`.
Status prepareContextBinaryInfo(Bundle& bundle, DaxelContext& context, const PreparedContext& prepared,
                                uint32_t version, OwnedBinaryInfo& info);

// The tensors of one graph that a blob of updates replaces, as the update gave them.
struct GraphTensorUpdate {
  std::shared_ptr<const DaxelGraph> graph;
  std::vector<Vrek_Tensor_t> tensors;
};

// For a blob that carries updates of the context's graphs rather than the graphs: the blob's size is given, and each
// updated graph is listed with its new tensors. Version 3 lists no graphs when there are no updates.
Status prepareContextBinaryInfo(Bundle& bundle, DaxelContext& context, uint64_t blobSize,
                                std::span<const GraphTensorUpdate> updates, uint32_t version, OwnedBinaryInfo& info);

// The updates that the context's graphs hold for their next finalization. The records point into the graphs. It takes
// each graph's lock in turn, and is refused, with nothing listed, where a call of this thread holds one.
Status getPendingTensorUpdates(const Bundle& bundle, const DaxelContext& context,
                               std::vector<GraphTensorUpdate>& updates);

// Adds what is known only once the context blob has been written. The record's size stays as it is.
Status completeContextBinaryInfo(Bundle& bundle, DaxelContext& context, const PreparedContext& prepared,
                                 VrekSystemContext_BinaryInfo_t& info);

}  // namespace vrek::daxel
