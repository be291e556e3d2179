#include "backend/graphs/partition_variants.h"

#include <algorithm>
#include <list>
#include <ranges>

#include "backend/contexts/context_teardown.h"
#include "backend/graph_config/composition_options.h"
#include "backend/graphs/graph_preparation.h"
#include "backend/graphs/pending_graph.h"
#include "backend/graphs/variant_replay.h"
#include "formats/graph_blob/graph_blob.h"
#include "platform/scope_guard.h"

namespace vrek::daxel {
namespace {

using Settings = GraphDaxelSettings;

constexpr Status kFailed = VREK_COMMON_ERROR_GENERAL;
constexpr Status kUnsupported = VREK_COMMON_ERROR_NOT_SUPPORTED;
constexpr Status kNotCreated = VREK_GRAPH_ERROR_CREATE_FAILED;

std::string variantName(const std::string& name, uint32_t cores) { return name + '_' + std::to_string(cores); }

// ---- The serialized form ----

Status measureBarrel(const GraphCall& call, const char* name, uint64_t& size) {
  constexpr uint64_t kAddressSpaceLimit = uint64_t{1} << 38;
  std::vector<uint64_t> sizes;
  if (const Status status = call.router().getGraphSerializedSize(*call.graph, sizes, call.env())) {
    return API_FAIL(status, "DP extractOwnedBarrelBytes: contextGetGraphSize failed for '%s'\n", name);
  }
  if (sizes.size() > 1) {
    return API_FAIL(kUnsupported,
                    "DP extractOwnedBarrelBytes: contextGetGraphSize returned %zu sizes for '%s'; expected exactly 1 "
                    "(multi-subgraph graphs are not supported with DP)\n",
                    sizes.size(), name);
  }
  size = sizes.empty() ? 0 : sizes[0];
  if (size == 0) return API_FAIL(kFailed, "DP extractOwnedBarrelBytes: zero graphSize for '%s'\n", name);
  if (size <= UINT32_MAX) return VREK_SUCCESS;
  return API_FAIL(kFailed, "DP extractOwnedBarrelBytes: graphSize %" PRIu64 " exceeds %s for '%s'\n", size,
                  size > kAddressSpaceLimit ? "VSV39 limit" : "platform size_type max", name);
}

Status extractOwnedBarrelBytes(const GraphCall& call, const char* name) {
  DaxelGraph& graph = *call.graph;
  const uint32_t cores = graph.settings.get(Settings::kNumCores);
  const bool singleCoreBarrel = graph.settings.get(Settings::kSingleCoreBarrel);
  if (cores == 0 || (cores == 1 && !singleCoreBarrel)) {
    return API_FAIL(kUnsupported,
                    "DP extractOwnedBarrelBytes: graph '%s' NUM_CORES=%u with SINGLECORE_BARREL_ENABLE=%u is not "
                    "supported (barrel-format required).\n",
                    name, cores, singleCoreBarrel);
  }
  uint64_t size = 0;
  if (const Status status = measureBarrel(call, name, size)) return status;

  std::vector<uint8_t> bytes;
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    return API_FAIL(kFailed, "DP extractOwnedBarrelBytes: allocation of %" PRIu64 " bytes failed for '%s'\n", size,
                    name);
  }
  if (const Status status = call.router().graphSerialize(graph, bytes, call.env())) {
    return API_FAIL(status, "DP extractOwnedBarrelBytes: contextSerializeGraph failed for '%s'\n", name);
  }
  if (const blob::BlobFormat format = blob::getBlobFormat(bytes); format != blob::BlobFormat::Barrel) {
    return API_FAIL(kUnsupported,
                    "DP extractOwnedBarrelBytes: serialized bytes for '%s' are not barrel format (format=%d); refusing "
                    "to treat as barrel\n",
                    name, static_cast<int>(format));
  }
  API_VERBOSE("DP extractOwnedBarrelBytes: '%s' captured %" PRIu64 " bytes\n", name, size);
  graph.ownedSerializedGraph = std::move(bytes);
  return VREK_SUCCESS;
}

// ---- A variant ----

void copyGraphSettingsForVariant(const DaxelGraph& source, DaxelGraph& variant) {
  constexpr uint32_t kOwnState[] = {Settings::kFinalized.id, Settings::kGraphEnvId.id, Settings::kExecutionStarted.id,
                                    Settings::kLoaded.id, Settings::kLoadRequested.id};
  for (uint32_t id = 0; id < Settings::kCount; ++id) {
    const Setting setting = source.settings.getById(id);
    if (setting.status == SettingStatus::NotSet || std::ranges::count(kOwnState, id) != 0) continue;
    variant.settings.setById(id, setting.value, SettingStatus::Override);
  }
  variant.usesSharedResources = source.usesSharedResources;
  variant.requestedFeatures = source.requestedFeatures;
  variant.hasRequestedFeatures = source.hasRequestedFeatures;
  variant.configuredFeatures = source.configuredFeatures;
}

void setCoreCount(DaxelGraph& graph, uint32_t cores) {
  graph.settings.set(Settings::kNumCores, cores);
  graph.requestedFeatures[Feature::NumCores] = graph.configuredFeatures[Feature::NumCores] = cores;
}

Status failVariant(Status status, const char* step, const char* name) {
  return API_FAIL(status, "DP variant: %s failed for '%s'\n", step, name);
}

Status composeVariant(const PendingGraph& variant, const DaxelGraph& source, uint32_t cores, const char* name) {
  const GraphCall& call = variant.call;
  if (!call.graph) return failVariant(kNotCreated, "DaxelGraph::create", name);
  copyGraphSettingsForVariant(source, *call.graph);
  setCoreCount(*call.graph, cores);
  if (const Status status = applyAllGraphSettings(call.site())) {
    return failVariant(status, "applyAllGraphSettings(GENERATE_GRAPH_CONFIG)", name);
  }
  if (const Status status = variant.createCoreGraph()) {
    return API_FAIL(kNotCreated, "DP variant: router::graphCreate failed for '%s' (err=%" PRIu64 ", morlet=0x0)\n",
                    name, status);
  }
  if (!call.graph->coreGraph) {
    return API_FAIL(kNotCreated, "DP variant: router::graphCreate returned null morlet for '%s'\n", name);
  }
  if (const Status status = setGraphOptionsPostGraphInit(call.site())) {
    return failVariant(status, "setGraphOptionsPostGraphInit", name);
  }
  const Status status = replaySavedNodesOntoVariant(source, call);
  return status ? failVariant(status, "replaySavedNodesOntoVariant", name) : VREK_SUCCESS;
}

Status prepareVariant(const GraphCall& call, const GraphPreparation& preparation, const char* name) {
  GraphFinalizeState state = {preparation};
  if (const Status status = graphMainFinalizeCompileOnly(call, state)) {
    return failVariant(status, "graphMainFinalizeCompileOnly", name);
  }
  if (const Status status = state.prepareStatus) {
    return API_FAIL(status, "DP variant: graphPrepare failed for '%s' err=%" PRIu64 "\n", name, status);
  }
  if (const Status status = extractOwnedBarrelBytes(call, name)) return status;
  call.graph->settings.set(Settings::kFinalized, true);
  return VREK_SUCCESS;
}

Status createDpVariant(std::list<PendingGraph>& variants, const GraphCall& source, uint32_t cores,
                       const GraphPreparation& preparation) {
  const std::string name = variantName(source.graph->name(), cores);
  const PendingGraph& variant = variants.emplace_back(source.bundle, *source.context, name);
  if (const Status status = composeVariant(variant, *source.graph, cores, name.c_str())) return status;
  return prepareVariant(variant.call, preparation, name.c_str());
}

// ---- The graph itself ----

// It goes by its variant's name meanwhile, which ends up in the files and in the serialized form.
Status prepareFirst(const GraphCall& call, GraphFinalizeState& state, uint32_t cores, bool& prepared) {
  DaxelGraph& graph = *call.graph;
  const std::string name = graph.name();
  graph.rename(variantName(name, cores));
  const ScopeGuard restoreName([&] { graph.rename(name); });

  setCoreCount(graph, cores);
  Status status = setGraphOptionsPostGraphInit(call.site());
  if (status == VREK_SUCCESS) status = graphMainFinalizeCompileOnly(call, state);
  if (status) return API_FAIL(status, "DP finalize: variant n0=%u failed for '%s'\n", cores, name.c_str());
  if (state.prepareStatus) {
    return API_FAIL(state.prepareStatus, "DP finalize: graphPrepare failed for n0=%u variant of '%s' err=%" PRIu64 "\n",
                    cores, name.c_str(), state.prepareStatus);
  }

  prepared = true;
  if (call.context->settings.get(ContextDaxelSettings::kGpeEnabled)) {
    return API_FAIL(kUnsupported, "DP finalize: GPE graphs are not supported with dynamic partitioning for '%s'\n",
                    name.c_str());
  }
  status = extractOwnedBarrelBytes(call, graph.name().c_str());
  if (status) API_ERROR("DP finalize: extractOwnedBarrelBytes failed for n0=%u of '%s'\n", cores, name.c_str());
  return status;
}

}  // namespace

Status finalizePartitionedGraph(const GraphCall& call, const GraphPreparation& preparation) {
  const std::set<uint32_t>& coreCounts = call.graph->dynamicPartitioningCoreCounts;
  const std::string name = call.graph->name();
  API_VERBOSE("DP finalize: %zu variants for '%s', n0=%u\n", coreCounts.size(), name.c_str(), *coreCounts.begin());

  // A graph cannot be prepared twice, so once it has been, a failure is the end of it.
  bool prepared = false;
  ScopeGuard invalidate([&] {
    if (prepared) retireGraph(call.bundle, *call.context, *call.graph);
  });
  GraphFinalizeState state = {preparation};
  if (const Status status = prepareFirst(call, state, *coreCounts.begin(), prepared)) return status;

  std::list<PendingGraph> variants;
  for (const uint32_t cores : coreCounts | std::views::drop(1)) {
    if (const Status status = createDpVariant(variants, call, cores, preparation)) {
      return API_FAIL(
          status, "DP finalize: variant numCores=%u failed for '%s'; rolling back %zu already-registered variant(s)\n",
          cores, name.c_str(), variants.size() - 1);
    }
  }
  if (const Status status = graphMainFinalizePostPrepare(call, state)) {
    return API_FAIL(status,
                    "DP finalize: graphMainFinalizePostPrepare failed for first variant of '%s'; rolling back %zu "
                    "registered variant(s)\n",
                    name.c_str(), variants.size());
  }
  for (PendingGraph& variant : variants) variant.keep();
  invalidate.dismiss();
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
