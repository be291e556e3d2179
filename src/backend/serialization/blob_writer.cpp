/*
 * Writes a context blob from a preparation, in one pass by a BlobWriter made for that call. The
 * serializer is first set up with the layout, then the shared weights are written, then the
 * graphs, and the first error ends the work. Weights go into slots of the blob or, with a
 * container, into records of their own. As each graph is written, its memory usage is read back
 * from the serialized bytes and stored in the context under the graph's handle, where
 * completeContextBinaryInfo later looks it up.
 */
#include "backend/serialization/blob_writer.h"

#include "backend/router/router.h"
#include "backend/serialization/container_records.h"
#include "formats/graph_blob/graph_blob.h"
#include "formats/graph_blob/weight_blob.h"

namespace vrek::daxel {
namespace {

constexpr Status kFailed = VREK_CONTEXT_ERROR_GET_BINARY_FAILED;

// In the order of their sizes.
std::vector<SharedWeightsItem> listWeightBlobs(const std::optional<WeightSharing>& sharing) {
  // The index restarts with each operation, while the position in the list runs on. Operations
  // with 2 and 1 blobs give (first, 0), (first, 1), (second, 0) at positions 0, 1 and 2, and those
  // positions select the entries of blobSizes. Without sharing the list is empty and no weights
  // are written.
  std::vector<SharedWeightsItem> blobs;
  if (!sharing) return blobs;
  for (const auto& [operation, blobCount] : sharing->operations) {
    for (uint32_t index = 0; index < blobCount; ++index) blobs.push_back({operation, index});
  }
  return blobs;
}

void logRamUsage(const GraphRamUsage& usage) {
  API_VERBOSE("====== RAM usage summary ======\n\n");
  API_VERBOSE("spillFillBufferSizes=%" PRIu64 "\n\n", usage.spillFillSize);
  API_VERBOSE("nativeKChannelSize=%" PRIu64 " \n\n", usage.nativeKChannelSize);
  API_VERBOSE("nativeVChannelSize=%" PRIu64 " \n\n", usage.nativeVChannelSize);
  API_VERBOSE("isSafeShareIO=%d \n\n", usage.isSafeShareIo);
  API_VERBOSE("graphIOTensorSize=%" PRIu64 " \n\n", usage.ioTensorSize);
  API_VERBOSE("OpDataSize=%" PRIu64 "\n\n", usage.opDataSize);
  API_VERBOSE("constSize=%" PRIu64 "\n\n", usage.constSize);
  API_VERBOSE("DDRTensorSize=%" PRIu64 " \n\n", usage.ddrTensorSize);
  API_VERBOSE("SharedWeightSize=%" PRIu64 " \n\n", usage.sharedWeightsSize);
}

// Adds the figures beyond spill-fill and shared weights, which the caller has already set. If the
// graph yields no figures, defaults are recorded and the writing goes on.
void handleRamUsageSummaryV2SingleCore(Bytes graph, GraphRamUsage& usage) {
  const blob::GraphMemoryFigures figures = blob::getGraphMemoryFigures(graph).value_or(blob::GraphMemoryFigures{});
  usage.nativeKChannelSize = figures.nativeKChannelSize;
  usage.nativeVChannelSize = figures.nativeVChannelSize;
  usage.isSafeShareIo = figures.isSafeShareIO;
  usage.ioTensorSize = figures.graphIOTensorSize;
  usage.opDataSize = figures.opDataSize;
  usage.constSize = figures.constSize;
  usage.ddrTensorSize = figures.ddrTensorSize;
  logRamUsage(usage);
}

// State of a single write. It keeps references to its arguments, so it must not outlive the call,
// and its totals start from zero with each instance.
class BlobWriter {
 public:
  BlobWriter(Bundle& bundle, DaxelContext& context, const PreparedContext& prepared, ContainerRecords* container,
             WrittenBlob& written)
      : bundle_(bundle), context_(context), prepared_(prepared), container_(container), written_(written) {}

  Status write() {
    // Must come first, because both kinds of slot are asked of this serializer. It is given the
    // same layout from which the preparation calculated the blob's size.
    if (const Status status = serializer_.initializeForWriting(prepared_.layout, written_.bytes)) {
      return API_FAIL(status, "Failed to initialize serializer for writing\n");
    }
    if (const Status status = writeSharedWeights()) return status;
    for (size_t index = 0; index < prepared_.graphs.size(); ++index) {
      if (const Status status = writeGraph(index)) return status;
    }
    API_VERBOSE("[REF. WEIGHT SHARING] Reference weight sharing stats: Total unshared weights : %" PRIu64 " bytes\n",
                unsharedWeights_);
    return VREK_SUCCESS;
  }

 private:
  Router& router() const { return *bundle_.router; }

  // ---- Shared weights ----

  Status writeSharedWeights() {
    const std::vector<SharedWeightsItem> blobs = listWeightBlobs(prepared_.sharing);
    for (size_t index = 0; index < blobs.size(); ++index) {
      // The position in the list, not the item's own index, identifies the blob in the layout and
      // in the size lists.
      const Status status = container_ ? writeWeightRecord(index, blobs[index]) : writeWeightSlot(index, blobs[index]);
      if (status) return status;
    }
    // Near and far totals are counted only on the way into a container, so there is nothing to log
    // otherwise.
    if (container_) {
      API_VERBOSE("[REF. WEIGHT SHARING]Reference Weight Sharing Stats : nearBlobsSize=%zu farBlobsSize=%zu\n",
                  nearWeights_, farWeights_);
    }
    return VREK_SUCCESS;
  }

  Status serializeWeights(SharedWeightsItem item, MutableBytes buffer) {
    const Status status = router().serializeSharedWeights(item, buffer);
    if (status) API_ERROR("Failed to serialize shared weight blob\n");
    return status;
  }

  // The platform gets the slot as a whole. The layout was given weight sizes rounded up to the
  // blob's alignment, so a slot can be larger than the entry in blobSizes.
  Status writeWeightSlot(size_t index, SharedWeightsItem item) {
    MutableBytes slot;
    if (serializer_.getWeightWriteSlot(index, slot)) {
      return API_FAIL(kFailed, "Failed to get weight write pointer for index %zu\n", index);
    }
    API_VERBOSE("Serializing shared weight blob from swOp handle %" PRIu64 ", index %" PRIu64 ", size %zu\n",
                item.operation, item.index, slot.size());
    return serializeWeights(item, slot);
  }

  Status writeWeightRecord(size_t index, SharedWeightsItem item) {
    const WeightSharing& sharing = *prepared_.sharing;
    // The list is built from the operations' blob counts and the sizes are a separate list, so the
    // two may differ in length.
    if (index >= sharing.blobSizes.size()) return API_FAIL(kFailed, "Index out of bounds for sharedWeightsBlobSizes\n");
    // The exact size, without the rounding that a slot has: a record holds the weights alone.
    std::vector<uint8_t> weights(sharing.blobSizes[index]);
    API_VERBOSE("Serializing shared weight blob %zu (size %zu)\n", index, weights.size());
    if (const Status status = serializeWeights(item, weights)) return status;
    countAsNearOrFar(index, weights);

    // The name is obtained from the serialized weights, so it can only be asked for after they are
    // written. addCache later finds the record by the names that the graphs refer to.
    std::string name;
    if (blob::getSharedWeightBlobName(weights, name)) {
      return API_FAIL(kFailed, "Error in getting shared weight blob name from kivra\n");
    }
    // A blob beyond the end of metadataSizes has no metadata. With 3 blobs and 1 metadata size,
    // blobs 1 and 2 get an empty buffer, and addSharedWeights then creates no metadata record for
    // them.
    std::vector<uint8_t> metadata(index < sharing.metadataSizes.size() ? sharing.metadataSizes[index] : 0);
    if (!metadata.empty()) {
      API_VERBOSE("Serializing metadata blob %zu (size %zu)\n", index, metadata.size());
      if (const Status status = router().referenceWeightSharing(item, metadata)) {
        return API_FAIL(status, "Failed to serialize shared weight metadata blob\n");
      }
    }
    return container_->addSharedWeights(name, weights, metadata);
  }

  // Serves the log totals only, so a blob whose kind cannot be determined does not stop the
  // writing.
  void countAsNearOrFar(size_t index, Bytes weights) {
    bool far = false;
    if (blob::checkSharedWeightBlobMappability(weights, far)) {
      API_VERBOSE("Could not determine NEAR/FAR for shared weight blob %zu, treating as near\n", index);
    }
    (far ? farWeights_ : nearWeights_) += weights.size();
  }

  // ---- Graphs ----

  Status writeGraph(size_t index) {
    const DaxelGraph& graph = *prepared_.graphs[index];
    MutableBytes slot;
    if (serializer_.getGraphWriteSlot(index, slot)) {
      return API_FAIL(kFailed, "Failed to get graph write pointer for index %zu\n", index);
    }
    // The size before rounding, already reduced if weights are shared. The platform is given just
    // this much of the slot.
    const uint64_t size = prepared_.graphSizes[index];
    // Taking the first `size` bytes of a shorter span would be undefined, so this has to be ruled
    // out before the slot is cut.
    if (size > slot.size()) {
      return API_FAIL(kFailed, "Insufficient space allocated (%zu) for graph requiring %" PRIu64 "\n", slot.size(),
                      size);
    }
    const MutableBytes serialized = slot.first(size);
    const Status status = prepared_.sharing ? serializeWithoutSharedWeights(index, serialized)
                                            : router().graphSerialize(graph, serialized, environmentOf(graph));
    if (status) return API_FAIL(status, "Failed to serialize graph %s\n", graph.name().c_str());
    API_VERBOSE("serializeGraphs: graph=%s allocatedSize=%zu graphSize=%zu\n", graph.name().c_str(), slot.size(),
                serialized.size());

    // Names are gathered over the graphs into one set, so weights used by two graphs are listed
    // once. Without a container, or where no names are returned, the set stays as it is.
    if (auto names = container_ ? blob::collectSharedWeightNamesFromPickle(serialized) : std::nullopt) {
      written_.sharedWeightNames.merge(*names);
    }
    return recordRamUsage(graph, serialized);
  }

  // The same lookup that the preparation made when it measured the graph, so that measuring and
  // serializing use one environment.
  uint64_t environmentOf(const DaxelGraph& graph) const {
    return bundle_.graphEnvs.getRemoteHandle(graph.getGraphEnvId());
  }

  // Graphs that share among themselves are in one operation. Each that refers to existing weights has its own.
  Status serializeWithoutSharedWeights(size_t index, MutableBytes serialized) {
    const WeightSharing& sharing = *prepared_.sharing;
    const bool together = context_.settings.get(ContextDaxelSettings::kWeightSharing) && sharing.existing.empty();
    // Together, graph 2 is index 2 of operation 0. On its own, it is index 0 of operation 2.
    const size_t operation = together ? 0 : index;
    // Fewer operations than needed is an error and not a reason to write the graph with its
    // weights.
    if (operation >= sharing.operations.size()) return kFailed;
    const SharedWeightsItem item = {sharing.operations[operation].handle, together ? index : 0};
    if (const Status status = router().serializeGraphWithSharedWeights(item, serialized)) return status;

    // The weights still left in the graph are measured for the log. A graph without a content
    // record adds nothing to the total.
    blob::WeightRange weights{};
    if (blob::getContentRecordFromBarrel(serialized, weights) != blob::ContentRecord::NoGraph) {
      API_VERBOSE("[REF. WEIGHT SHARING] graph[%zu] post weight sharing weightSize=%" PRIu64 "\n", index, weights.size);
      unsharedWeights_ += weights.size;
    }
    return VREK_SUCCESS;
  }

  // Spill-fill sizes are required, and the writing fails without them. The shared weights' size is
  // that of the whole context, so it is repeated for each graph: blobs of 100 and 50 bytes give
  // 150 in every entry, which must not be added up over graphs.
  Status recordRamUsage(const DaxelGraph& graph, Bytes serialized) {
    const auto spillFill =
        blob::getGraphSpillFillBufferSizes(serialized, graph.settings.get(GraphDaxelSettings::kNumCores));
    if (!spillFill) return API_FAIL(kFailed, "Failed to get graph spillfill buffer sizes\n");
    GraphRamUsage usage = {.spillFillBufferSizes = spillFill->perCore,
                           .spillFillSize = spillFill->total,
                           .sharedWeightsSize = prepared_.sharedWeightsSize()};

    // Held until the function returns, so the mode is read and the entry stored under one lock.
    const auto summary = context_.ramUsage.lock();
    if (summary->serializationMode == kFullRamUsageSummary) handleRamUsageSummaryV2SingleCore(serialized, usage);
    // Replaces the entry of an earlier serialization of the same graph.
    summary->graphs[graph.handle] = std::move(usage);
    return VREK_SUCCESS;
  }

  Bundle& bundle_;
  DaxelContext& context_;
  const PreparedContext& prepared_;
  // Null when the shared weights belong in the blob itself.
  ContainerRecords* const container_;
  WrittenBlob& written_;
  blob::GBCSerializer serializer_;

  // In bytes, for the log.
  size_t nearWeights_ = 0;
  size_t farWeights_ = 0;
  uint64_t unsharedWeights_ = 0;
};

}  // namespace

// The result is filled in place, so after a failure it may hold part of a blob and should not be
// used.
Status contextWriteSerializedBinary(Bundle& bundle, DaxelContext& context, const PreparedContext& prepared,
                                    ContainerRecords* container, WrittenBlob& written) {
  return BlobWriter(bundle, context, prepared, container, written).write();
}

}  // namespace vrek::daxel
