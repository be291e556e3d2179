/*
 * Reads memory sizes from a serialized graph, combines them into an estimate for that graph, and
 * then combines the graphs' estimates with adapters, shared weights and reused I/O into the
 * context's reservation. The graphs must be estimated first, because the context's step only reads
 * the `pdEstimate` stored in each. The running estimates saturate and subtractions stop at zero,
 * so odd sizes in a blob cannot wrap them round to a small number.
 */
#include "backend/contexts/size_estimate.h"

#include "backend/contexts/context_binary.h"
#include "backend/router/router.h"
#include "backend/router/supported_features.h"
#include "formats/graph_blob/graph_blob.h"
#include "platform/pickle_header.h"

namespace vrek::daxel {
namespace {

using blob::BlobFormat;
using blob::MemoryField;

// The sizes that add up over the pickles of a program.
struct SummedSize {
  GraphMemory kind;
  MemoryField field;
  const char* name;
};
// A row here makes a size both stored in the graph and added to its estimate. Op data is left out
// because its maximum counts instead of its sum, and spill-fill because the impure memory already
// contains it.
constexpr SummedSize kSummedSizes[] = {
    {GraphMemory::NonSharedWeights, MemoryField::NonSharedWeights, "non shared weights size"},
    {GraphMemory::Io, MemoryField::GraphIo, "graph io size"},
    {GraphMemory::Crate, MemoryField::Crate, "crate size"},
    {GraphMemory::Impure, MemoryField::ImpureMemory, "impure mem size"},
    {GraphMemory::PickleData, MemoryField::PickleData, "pickle data size"},
};

// Taking 8 from 5 gives 0, where plain unsigned subtraction would wrap to a huge size.
constexpr uint64_t subtractOrZero(uint64_t size, uint64_t part) { return size - std::min(size, part); }

// What the ops work in while the graph runs. The nodes of a program run one at a time, so the largest counts.
uint64_t readOpDataSize(Bytes serialized) {
  // Laid over the bytes of the section, so the order and width of the fields matter even for those
  // that are not used.
  struct SizeRecord {
    uint32_t graphWords;
    uint32_t opDataUnits;
    uint32_t reserved;
  };
  constexpr uint64_t kUnit = 256;

  // Pickles with 3 and 5 units give 5 * 256 = 1280 bytes. If no pickles are found the answer is 0,
  // which is not treated as an error.
  uint64_t largest = 0;
  for (const Bytes pickle : blob::findPickles(serialized).value_or(std::vector<Bytes>())) {
    const auto sizes =
        loadAt<SizeRecord>(kivra::find_header_section(pickle, kivra::kSizeSectionTag).value_or(Bytes()), 0);
    if (sizes) largest = std::max(largest, sizes->opDataUnits * kUnit);
  }
  return largest;
}

// Tells whether the graph is one that can be estimated.
bool announceEstimate(const DaxelGraph& graph, BlobFormat format) {
  // Refusing is no failure: the caller reports success and the graph's estimate stays 0.
  if (!graph.isEnabled()) {
    API_VERBOSE("Skip size estimate for not enabled graph %s\n", graph.name().c_str());
    return false;
  }
  // The core count must already be in the settings here, or a multi-core barrel would be estimated
  // like a single-core one.
  if (format == BlobFormat::Barrel && graph.settings.get(GraphDaxelSettings::kNumCores) > 1) {
    API_WARNING("Found Multi-core Barrel. It will not be supported for PD Manager\n");
    API_WARNING("For multi-core barrel, setting graph estimate for %s to zero\n", graph.name().c_str());
    return false;
  }
  const char* source = format == BlobFormat::Barrel ? "single core barrel" : "pickle";
  API_VERBOSE("Get graph estimates from %s\n", format == BlobFormat::Program ? "GPE blob" : source);
  return true;
}

Status computeGraphEstimates(DaxelGraph& graph, Bytes serialized, bool excludeFarData, uint64_t& estimate) {
  const BlobFormat format = blob::getBlobFormat(serialized);
  if (!announceEstimate(graph, format)) return VREK_SUCCESS;

  // A size that cannot be read fails the whole estimate, unlike op data and spill-fill, which fall
  // back to 0.
  for (const auto& [kind, field, name] : kSummedSizes) {
    const std::optional<uint64_t> size = blob::getBarrelMemorySize(serialized, field);
    if (!size) return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Error in reading %s\n", name);
    // Only the weights are rounded up to what a reservation takes; the other sizes count as they
    // are.
    graph.memorySize(kind) = kind == GraphMemory::NonSharedWeights ? roundUpForReservation(*size) : *size;
    estimate = saturatingAdd(estimate, graph.memorySize(kind));
  }
  graph.memorySize(GraphMemory::OpData) = readOpDataSize(serialized);
  estimate = saturatingAdd(estimate, graph.memorySize(GraphMemory::OpData));

  // Spill-fill space is part of the impure memory, and far weights are part of the weights.
  const uint64_t spillFill =
      blob::getBarrelMemorySize(serialized, MemoryField::SpillFill, 0, blob::Combine::Maximum).value_or(0);
  // With 10 for the crate, 50 impure, 5 of pickle data and 20 of spill-fill, the run list is 65 -
  // 20 = 45. This split does not change the estimate.
  const uint64_t working = graph.memorySize(GraphMemory::Crate) + graph.memorySize(GraphMemory::Impure) +
                           graph.memorySize(GraphMemory::PickleData);
  graph.memorySize(GraphMemory::SpillFill) = spillFill;
  graph.memorySize(GraphMemory::RunList) = subtractOrZero(working, spillFill);
  if (!excludeFarData) return VREK_SUCCESS;

  const std::optional<uint64_t> farWeights = blob::getFarWeightsSize(serialized);
  if (!farWeights) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Error reading %sfar weights info\n",
                    format == BlobFormat::Program ? "GPE " : "");
  }
  graph.memorySize(GraphMemory::FarWeights) = *farWeights;
  // Both parts were counted above within larger sizes, so they are taken out again. An estimate of
  // 100 with 30 of far weights and 20 of spill-fill becomes 50.
  estimate = subtractOrZero(subtractOrZero(estimate, *farWeights), spillFill);
  return VREK_SUCCESS;
}

void logEstimate(DaxelGraph& graph, bool excludeFarData) {
  std::string tail = "spillfill " + std::to_string(graph.memorySize(GraphMemory::SpillFill)) + " B ";
  if (excludeFarData) {
    tail = "excluding " + tail + "and farweights " + std::to_string(graph.memorySize(GraphMemory::FarWeights)) + " B ";
  }
  API_VERBOSE("Context %u graph %s estimated PD size ~%.2fMB, including nonSharedWeight %" PRIu64 " B I/O %" PRIu64
              " B runlist %" PRIu64 " B %s\n",
              graph.contextHandle, graph.name().c_str(), static_cast<double>(graph.pdEstimate) / mebibytes(1),
              graph.memorySize(GraphMemory::NonSharedWeights), graph.memorySize(GraphMemory::Io),
              graph.memorySize(GraphMemory::RunList), tail.c_str());
}

uint64_t nearSharedWeightsSize(const DaxelContext& context) {
  const bool mapsFar = getExtendedUdmaSupport();
  uint64_t size = 0;
  const auto lora = context.lora.lock();
  for (const LoraPreloadBuffer& buffer : lora->preloadBuffers) {
    // A far buffer is left out only where extended UDMA is supported; otherwise it takes up room
    // like a near one.
    if (!(mapsFar && buffer.far)) size += buffer.size;
  }
  return size;
}

// Even a context that loads its graphs one at a time needs room for the largest.
uint64_t graphsSize(const DaxelContext& context) {
  uint64_t requested = 0;
  uint64_t largest = 0;
  for (const GraphLoadRecord& record : context.graphRecords.copy()) {
    // Graphs that are not requested still count towards the largest. With 30 and 20 requested and
    // an unrequested graph of 60, the answer is 60, not 50.
    if (record.graph->isLoadRequested()) requested = saturatingAdd(requested, record.graph->pdEstimate);
    largest = std::max(largest, record.graph->pdEstimate);
  }
  return std::max(requested, largest);
}

}  // namespace

Status estimateGraphPdSize(DaxelGraph& graph, const DaxelContext& context, Bytes serialized) {
  // Far weights and spill-fill leave the estimate only when both hold: the platform supports
  // extended UDMA and the context shares its spill-fill space.
  const bool excludeFarData = getExtendedUdmaSupport() && context.settings.get(ContextDaxelSettings::kSharedSpillFill);
  uint64_t estimate = 0;
  if (computeGraphEstimates(graph, serialized, excludeFarData, estimate)) {
    return API_FAIL(VREK_CONTEXT_ERROR_CREATE_FROM_BINARY, "Error during graph estimate calculation\n");
  }
  // Reused I/O is taken out of each graph because `estimateContextPdSize` adds the limit once for
  // the whole context. A limit that was set counts as reuse even if it is 0.
  const bool reusesIo =
      context.getReusedIoLimit() != 0 || context.settings.get(ContextDaxelSettings::kHasReusedIoLimit);
  graph.pdEstimate = reusesIo ? subtractOrZero(estimate, graph.memorySize(GraphMemory::Io)) : estimate;
  logEstimate(graph, excludeFarData);
  return VREK_SUCCESS;
}

void estimateContextPdSize(const Router& router, DaxelContext& context) {
  const uint64_t adapters = roundUpForReservation(router.getAdapterBufferSize(context));
  API_VERBOSE("Setting context %d adapter buffer size estimate to %" PRIu64 "\n", context.handle, adapters);
  const uint64_t weights = roundUpForReservation(nearSharedWeightsSize(context));
  API_VERBOSE("Setting context %d shared weight near size estimate to %" PRIu64 "\n", context.handle, weights);
  uint64_t reserved = graphsSize(context);
  for (const uint64_t size : {adapters, weights, context.getReusedIoLimit()}) reserved = saturatingAdd(reserved, size);
  API_VERBOSE("Setting context %d reserved space to %" PRIu64 "\n", context.handle, reserved);

  // The account is locked only once all the sizes are known, so its lock is not held together with
  // the LoRA state's.
  const auto account = context.memory.lock();
  account->adapterBufferEstimate = adapters;
  account->nearSharedWeightsSize = weights;
  account->estimatedPdSize = reserved;
}

}  // namespace vrek::daxel
