#include "backend/contexts/graph_loader.h"

#include "backend/contexts/context_device.h"
#include "backend/contexts/context_teardown.h"
#include "backend/contexts/contexts.h"
#include "backend/contexts/priority.h"
#include "backend/contexts/registration.h"
#include "backend/contexts/shared_weights.h"
#include "backend/contexts/size_estimate.h"
#include "backend/contexts/switched_graphs.h"
#include "backend/devices/signals.h"
#include "backend/devices/ssr.h"
#include "backend/router/profiling.h"
#include "backend/router/router.h"
#include "backend/router/supported_features.h"
#include "platform/scope_guard.h"

namespace vrek::daxel {
namespace {

using Settings = ContextDaxelSettings;

constexpr Status kUnusable = VREK_CONTEXT_ERROR_CREATE_FROM_BINARY;
constexpr uint32_t kOffChipCoreType = 1;
// A smaller binary fits any process domain, with its inputs and outputs.
constexpr uint64_t kIoEstimationThreshold = mebibytes(400);

class GraphLoader {
 public:
  GraphLoader(Bundle& bundle, DaxelContext& context, DaxelDevice& device, const PendingLoad& load)
      : bundle_(bundle), router_(*bundle.router), context_(context), device_(device), load_(load) {}

  LoadOutcome run(uint64_t startTimeUs, Vrek_ProfileHandle_t profile) {
    LoadOutcome outcome = addGraphs();
    if (!outcome.status) outcome = refuseLoad(prepare());
    if (outcome.refused) return outcome;

    Status status = outcome.status ? outcome.status : loadIntoProcessDomain(profile);
    status = interpret(status);
    if (!status) status = settle();
    if (!status) status = recordCreationTime(startTimeUs, profile);
    return {status};
  }

 private:
  LoadOutcome addGraphs() {
    for (size_t index = 0; index < load_.graphs.size(); ++index) {
      const LoadOutcome outcome = addStoredGraph(bundle_, context_, device_, load_.binary, load_.graphs[index], index);
      if (outcome.status) return outcome;
    }
    if (compressesSharedWeights()) {
      API_WARNING(
          "Both KEBO Weights and Weight Sharing found in this binary. These two are mutually exclusive features and "
          "cannot be set together. KEBO WTS will be turned off automatically for this binary. Please refer to the "
          "documentation for more details.\n");
    }
    return {};
  }

  // On hardware that cannot do both.
  bool compressesSharedWeights() const {
    const auto compressesWeights = [](const blob::GraphMetadata& graph) {
      return graph.configuredFeatures[Feature::KeboWeights] != 0;
    };
    return !load_.binary.sharedWeights().empty() && std::ranges::any_of(load_.graphs, compressesWeights) &&
           !isWeightSharingWithKeboSupported(device_.settings.get(DeviceDaxelSettings::kDspArch));
  }

  // ---- Before the load ----

  Status prepare() {
    shareOriginBlob();
    if (const Status status = sizeAdapterBuffers()) return status;
    if (context_.graphSwitchingMode != 0) {
      if (const Status status = switchGraph(bundle_, context_)) {
        return API_FAIL(status, "Unable to load graphs for context id %u\n", context_.handle);
      }
    }
    estimateContextPdSize(router_, context_);
    if (context_.settings.get(Settings::kPersistentBinary))
      context_.persistentBinary.exchange(load_.binary.contextBlob());
    if (applyPriorityConfigBeforeGraphInit(bundle_, context_, load_.configs.list())) return kUnusable;
    if (const Status status = joinRequestedGroup()) return status;
    if (const Status status = fitToSharedSpillFill()) return status;
    decideIoEstimation();
    return VREK_SUCCESS;
  }

  // Only the first blob that several graphs start from is treated so.
  void shareOriginBlob() {
    std::map<int32_t, std::vector<size_t>> graphsOfOrigin;
    for (size_t index = 0; index < load_.graphs.size(); ++index) {
      const int32_t origin = load_.graphs[index].originBlobIndex;
      if (origin != blob::GraphMetadata::kNoOriginBlob) graphsOfOrigin[origin].push_back(index);
    }
    const auto shared = std::ranges::find_if(graphsOfOrigin, [](const auto& group) { return group.second.size() > 1; });
    if (shared == graphsOfOrigin.end()) return;

    context_.settings.set(Settings::kLoraWeightSharing, true);
    context_.lora.lock()->clearPreloadBufferAssignments();
    if (context_.settings.get(Settings::kLoraPreload)) {
      assignLoraPreloadBuffers(context_, load_.binary, shared->first, shared->second);
    }
  }

  Status sizeAdapterBuffers() {
    AdapterBufferSizes sizes;
    for (const blob::GraphMetadata& graph : load_.graphs) includeAdapters(sizes, graph);
    if (load_.inList || sizes.empty()) return VREK_SUCCESS;
    context_.sharing.lock()->adapterBufferGroup = context_.handle;
    return router_.setAdapterBufferSize(context_.handle, firstDeviceKey(context_), sizes) ? kUnusable : VREK_SUCCESS;
  }

  Status joinRequestedGroup() {
    if (load_.inList || context_.deferredGraphInit || !context_.settings.get(Settings::kConcurrentResourceSharing)) {
      return VREK_SUCCESS;
    }
    if (const Status status =
            router_.sharedBuffers().registerContextSharedBuffers(context_, bundle_.graphs, bundle_.contexts)) {
      return API_FAIL(status, "Failed to set concurrent context groups\n");
    }
    joinSpillFillGroup(bundle_, context_, context_.sharing.copy().spillFillGroup);
    return VREK_SUCCESS;
  }

  Status fitToSharedSpillFill() {
    const uint64_t sharedSize = context_.getGroupSpillFillSize();
    const bool inGroup = context_.sharing.lock()->spillFillGroup != 0;
    if (inGroup && device_.getCoreType() != kOffChipCoreType && load_.maxSpillFillSize > sharedSize) {
      return API_FAIL(VREK_CONTEXT_ERROR_INVALID_CONFIG,
                      "Shared spill-fill size %" PRIu64 " is smaller than required spill-fill size %" PRIu64 "\n",
                      sharedSize, load_.maxSpillFillSize);
    }
    if (sharedSize == 0) return VREK_SUCCESS;
    for (const GraphLoadRecord& record : context_.graphRecords.copy()) {
      DaxelGraph& graph = *record.graph;
      if (!graph.settings.get(GraphDaxelSettings::kKebo)) continue;
      API_WARNING("KEBO and Spill-Fill sharing cannot be enabled at the same time.Turning off KEBO.\n");
      graph.requestedFeatures[Feature::Kebo] = graph.configuredFeatures[Feature::Kebo] = 0;
      graph.settings.set(GraphDaxelSettings::kKebo, false);
    }
    return VREK_SUCCESS;
  }

  void decideIoEstimation() {
    if (!context_.settings.get(Settings::kIoMemoryEstimation)) return;
    const bool worthwhile =
        bundle_.pdManager.getPdList().size() > 1 && load_.binary.contextBlob().size() >= kIoEstimationThreshold;
    context_.settings.set(Settings::kIoMemoryEstimation, worthwhile);
    if (worthwhile) API_VERBOSE("Enabling IOMemEstimation for context %d\n", context_.handle);
  }

  // ---- The load ----

  // Goes on to the next domain for as long as they turn out to be full.
  Status loadIntoProcessDomain(Vrek_ProfileHandle_t profile) {
    DaxelDeviceKey key = firstDeviceKey(context_);
    if (const Status status = router_.setSharedWeightsBuffers(context_, key)) return status;

    ProfileEventWriter writer(profile ? findDaxelProfile(profile) : nullptr);
    Status status = VREK_SUCCESS;
    do {
      if (const Status refusal = bundle_.pdManager.selectPdForContext(context_, key)) return refusal;
      API_VERBOSE("Trying to deserialize contextId %u on pdId %u with deviceId %u coreId %u\n", context_.handle,
                  key.pdId, key.deviceId, key.coreId);
      status = router_.loadGraph(context_, device_, bundle_.graphEnvs, profile ? &writer : nullptr);
      bundle_.pdManager.updateContextReservation(context_, key, status == VREK_SUCCESS);
    } while (status == VREK_COMMON_ERROR_MEM_ALLOC);
    return status;
  }

  // ---- After the load ----

  Status interpret(Status loadStatus) {
    const Status status = router_.translateLoadStatus(context_, loadStatus);
    if (status == VREK_SUCCESS) return status;
    if (status != VREK_CONTEXT_ERROR_ABORTED) {
      API_ERROR("Fail to create context from binary with err %" PRIu64 "\n", status);
      return handleSSR(bundle_, status, kNoDeviceKey);
    }
    const auto signal = bundle_.signals.get(load_.signal);
    if (!signal || signal->getConfigType() != VREK_SIGNAL_CONFIG_OPTION_TIMEOUT) return status;
    return API_FAIL(VREK_CONTEXT_ERROR_TIMED_OUT, "Context[%d]: context creation timedout\n", context_.handle);
  }

  Status settle() {
    if (const ContextConfigs configs = load_.configs.list()) {
      if (const Status status = reconfigureContext(bundle_, context_, configs, ContextConfigStage::GraphInit)) {
        return API_FAIL(status, "Context set config failed with err %" PRIu64 "\n", status);
      }
    }
    remarkOnWeightSharing();
    for (const GraphLoadRecord& record : context_.graphRecords.copy()) {
      record.graph->resetAsyncExecutionSlots(context_.getAsyncExecutionQueueDepth());
    }
    context_.requestLoadOfSelectedGraphs();
    return VREK_SUCCESS;
  }

  void remarkOnWeightSharing() const {
    if (load_.binary.sharedWeights().empty()) return;
    const bool requested = context_.settings.get(Settings::kWeightSharing);
    if (requested && compressesSharedWeights()) {
      API_WARNING(
          "Binary has been prepared with KEBO WTS and does not have Weight Sharing. Setting Weight sharing will not "
          "take effect. \n");
    }
    API_VERBOSE(
        "Binary has already been prepared with Weight Sharing enabled. The Weight Sharing flag detected is %d. "
        "Regardless of the flag's value, deserialization will proceed with weight sharing. \n",
        requested);
  }

  Bundle& bundle_;
  Router& router_;
  DaxelContext& context_;
  DaxelDevice& device_;
  const PendingLoad& load_;
};

Status bindSignal(Bundle& bundle, DaxelContext& context, uint32_t signal) {
  context.boundToSignal = true;
  context.createState = CreateState::InFlight;
  API_VERBOSE("Context[%d]: binding signal to context\n", context.handle);
  if (bindSignalToContext(bundle, signal, context) == VREK_SUCCESS) return VREK_SUCCESS;

  context.boundToSignal = false;
  context.createState = CreateState::None;
  return API_FAIL(VREK_SIGNAL_ERROR_SIGNAL_IN_USE,
                  "Context[%d]: failed to bind signal with context, couldn't acquire signal\n", context.handle);
}

}  // namespace

LoadOutcome loadContextGraphs(Bundle& bundle, DaxelContext& context, const PendingLoad& load, uint64_t startTimeUs,
                              Vrek_ProfileHandle_t profile) {
  const bool bindsSignal = load.signal != 0 && !load.inList;
  std::optional<kivra::Holding> creating;
  if (bindsSignal) {
    creating.emplace(kCreatingUnderSignal, context.handle, &context.createState, "a creation under a signal");
    if (const Status status = bindSignal(bundle, context, load.signal)) return refuseLoad(status);
  }

  LoadOutcome outcome = refuseLoad(kUnusable);
  const ScopeGuard finish([&] {
    if (bindsSignal) {
      publishCreateState(context, outcome.status);
      releaseSignalByHandle(bundle, load.signal);
      API_VERBOSE("context[%d] signal released\n", context.handle);
    }
    if (outcome.status) freeContextGraphs(bundle, context);
  });
  if (const auto device = requireContextDevice(bundle, context)) {
    outcome = GraphLoader(bundle, context, *device, load).run(startTimeUs, profile);
  }
  return outcome;
}

Status recordCreationTime(uint64_t startTimeUs, Vrek_ProfileHandle_t profile) {
  ProfileEventWriter writer(profile ? findDaxelProfile(profile) : nullptr);
  const Status status =
      recordContextPhase(VREK_PROFILE_EVENT_LOAD, startTimeUs, getTimeUs(), profile ? &writer : nullptr);
  if (status) API_ERROR("Fail to set profiling event with err\n");
  return status;
}

void publishCreateState(DaxelContext& context, Status status) {
  context.pendingCreation.exchange(nullptr);
  context.createState = isAbortedCreation(status) ? CreateState::Aborted : CreateState::Created;
}

void includeAdapters(AdapterBufferSizes& sizes, const blob::GraphMetadata& graph) {
  sizes.weights = std::max({sizes.weights, graph.adapterSize, graph.partialAdapterSize});
  sizes.quantParams = std::max(sizes.quantParams, graph.quantParamsSize);
}

}  // namespace vrek::daxel
