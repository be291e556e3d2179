#include "backend/contexts/create_from_binary.h"

#include "backend/contexts/context_device.h"
#include "backend/contexts/context_teardown.h"
#include "backend/contexts/contexts.h"
#include "backend/contexts/graph_loader.h"
#include "backend/contexts/priority.h"
#include "backend/contexts/registration.h"
#include "backend/contexts/shared_weights.h"
#include "backend/devices/ssr.h"
#include "backend/profile/profile.h"
#include "backend/router/router.h"
#include "formats/graph_blob/graph_blob.h"
#include "platform/scope_guard.h"
#include "soc/platform_settings.h"

namespace vrek::daxel {
namespace {

using Settings = ContextDaxelSettings;

constexpr Status kInvalidArgument = VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
constexpr Status kUnusable = VREK_CONTEXT_ERROR_CREATE_FROM_BINARY;
constexpr Status kNotSupported = VREK_COMMON_ERROR_NOT_SUPPORTED;

// The graph-switching modes of a context that has a memory limit.
constexpr uint64_t kSwitchFreely = 1;
constexpr uint64_t kSwitchByRetentionOrder = 4;

Status checkCreateFromBinaryWithCallbackRules(const DaxelContext& context, const PendingLoad& load) {
  Vrek_Version_t version{};
  if (const Status status = blob::getContextBlobVersion(load.binary.contextBlob(), version)) return status;
  if (std::tie(version.major, version.minor, version.patch) < std::tuple(3u, 3u, 3u)) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_CONFIG,
                    "CFBWithCallback requires a context binary of version 3.3.3 or newer\n");
  }

  const auto refuseWith = [](const char* feature) {
    return API_FAIL(kNotSupported, "CFBWithCallback is not supported with %s\n", feature);
  };
  if (context.graphSwitchingMode != 0) return refuseWith("graph switching");
  if (context.isSharedResourceEnabled()) return refuseWith("SharedResources");
  if (context.deferredGraphInit) return refuseWith("delayed graph init");
  for (size_t index = 0; index < load.graphs.size(); ++index) {
    if (const uint32_t cores = load.graphs[index].requestedFeatures[Feature::NumCores]; cores > 1) {
      return API_FAIL(kNotSupported, "CFBWithCallback is not supported with multicore graphs. graphId:%zu, cores:%d\n",
                      index, cores);
    }
  }
  return VREK_SUCCESS;
}

// A context whose load fails stays without graphs, and gives the client's buffers back.
Status runDeferredLoad(Bundle& bundle, DaxelContext& context, const PendingLoad& load, uint64_t startTimeUs,
                       Vrek_ProfileHandle_t profile) {
  context.beginCreate();
  const ScopeGuard endCreation([&] { context.endCreate(); });
  context.graphInitAttempted = true;
  const Status status = loadContextGraphs(bundle, context, load, startTimeUs, profile).status;
  context.graphsInitialized = status == VREK_SUCCESS;
  if (status) {
    bundle.router->sharedBuffers().releaseExternalBuffers(context);
  }
  return status;
}

class ContextBuilder {
 public:
  ContextBuilder(Bundle& bundle, const BinaryCreation& request, bool inList)
      : bundle_(bundle),
        request_(request),
        load_(new PendingLoad{.binary = ContextBinary(asBytes(request.binary, request.binarySize)),
                              .configs = KeptConfigs(request.configs),
                              .signal = request.signal,
                              .inList = inList}) {}

  // Needs no context yet.
  Status openBinary() {
    if (!request_.binary) return API_FAIL(kInvalidArgument, "nullptr input parameter\n");
    if (request_.binarySize == 0) return API_FAIL(kInvalidArgument, "invalid binary buffer size passed\n");
    if (const Status status = profileHold_.claim(request_.profile)) return status;
    if (request_.profile) vrekProfileReset(request_.profile);

    ContextBinary& binary = load_->binary;
    if (const Status status = binary.getCacheRecordFromOrxen()) {
      return API_FAIL(status, "Unable to get compatible Daxel cache from Orxen, aborting\n");
    }
    if (const Status status = binary.findContextBlob()) return status;
    if (const Status status = binary.readContextBlobMetadata()) {
      return API_FAIL(status, "Failed to get context blob meta info or shared blob meta info .etc.\n");
    }
    load_->graphs = binary.metadata().graphs;
    return VREK_SUCCESS;
  }

  LoadOutcome build(DaxelContext& context) {
    if (const Status status = describe(context)) return refuseLoad(status);
    if (const Status status = registerContextToDeviceAndBackend(bundle_, context, request_.device, load_->graphs)) {
      return API_FAIL(LoadOutcome{status}, "Failed to register context to device and backend\n");
    }
    if (const Status status = configure(context)) return refuseLoad(status);
    if (const Status status = connect(context)) return refuseLoad(status);
    if (const Status status = installCallbacks(context)) return {status};
    if (const Status status = enterSharedWeights(context)) return refuseLoad(status);
    for (size_t index = 0; index < load_->graphs.size(); ++index) {
      if (const Status status = measureGraph(context, index)) return {status};
    }
    if (context.deferredGraphInit) return refuseLoad(deferLoad(context));
    return loadContextGraphs(bundle_, context, *load_, startTimeUs_, request_.profile);
  }

 private:
  Status describe(DaxelContext& context) const {
    const ContextBinary& binary = load_->binary;
    context.clientApiVersion.exchange(binary.apiVersion());
    context.updateApiVersionSetting();
    context.settings.set(Settings::kSharedSpillFill, binary.metadata().usesFarMemory);
    context.settings.set(Settings::kBinaryConfigAllowed, true);
    context.settings.set(Settings::kFromBinary, true);
    context.createdFromOrxen = binary.isFromOrxen();
    context.contextBlobSize = binary.contextBlob().size();

    if (const Status status = validateContextConfigsBeforeCreation(request_.configs)) {
      return API_FAIL(status, "Unable to set configs when creating context from binary.\n");
    }
    if (context.settings.get(Settings::kMemoryLimitHint) != 0) {
      context.graphSwitchingMode =
          context.graphRetentionOrder.lock()->empty() ? kSwitchFreely : kSwitchByRetentionOrder;
    }
    return VREK_SUCCESS;
  }

  Status configure(DaxelContext& context) const {
    const auto device = requireContextDevice(bundle_, context);
    if (!device) return kUnusable;
    if (const Status status =
            applyAdditionalContextConfigs(bundle_, context, *device, load_->inList, request_.configs)) {
      return status;
    }
    if (const Status status = bundle_.router->sharedBuffers().queryVtcmInfo()) {
      const DaxelDeviceKey key = firstOrNoKey(device->getDeviceKeys());
      API_ERROR("Fail to set vtcm size for devConfig {%d,%d,%d} with err %" PRIu64 "\n", key.deviceId, key.coreId,
                key.pdId, status);
      return handleSSR(bundle_, status, key);
    }
    if (context.enabledGraphs.lock()->size() > load_->graphs.size()) {
      return API_FAIL(kUnusable,
                      "Invalid or duplicate graph names provided in enabled graph list. Provide valid graph names.\n");
    }
    if (const Status status = adoptStoredPriority(bundle_, context, load_->binary.metadata().priority)) return status;
    setUpAsyncQueueDepth(*bundle_.router, context);
    return VREK_SUCCESS;
  }

  Status connect(DaxelContext& context) const {
    Router& router = *bundle_.router;
    API_VERBOSE("Context create from binary with context 0x%x\n", context.handle);
    if (const Status status = router.runHook(Hook::AddTransportWrapper, {.context = &context})) {
      return API_FAIL(status, "Fail to add transport wrapper with err %" PRIu64 "\n", status);
    }
    const bool startsProfiling =
        request_.profile && context.settings.get(Settings::kContextProfiling) && bundle_.contexts.size() == 1;
    if (startsProfiling &&
        router.runHook(Hook::StartContextProfiling, {.context = &context, .key = firstDeviceKey(context)})) {
      API_ERROR("Failed to start context profiling.\n");
    }
    API_VERBOSE("Context Binary contains %zu graphs\n", load_->graphs.size());
    return VREK_SUCCESS;
  }

  Status installCallbacks(DaxelContext& context) {
    if (!request_.callbacks) return VREK_SUCCESS;
    if (const Status status = checkCreateFromBinaryWithCallbackRules(context, *load_)) return status;
    API_VERBOSE("Context creation with client-defined callback.\n");
    if (getSocModel() == kPooledCoresSocModel) {
      const uint32_t cores = getDeviceKeyCoreCount(bundle_.deviceKeys, firstDeviceKey(context));
      for (blob::GraphMetadata& graph : load_->graphs) {
        graph.requestedFeatures[Feature::NumCores] = graph.configuredFeatures[Feature::NumCores] = cores;
      }
    }
    context.callbackInfo.lock()->callbacks = *request_.callbacks;
    return VREK_SUCCESS;
  }

  Status enterSharedWeights(DaxelContext& context) {
    ContextBinary& binary = load_->binary;
    if (binary.hasSharedWeightsInOrxen()) {
      if (const Status status = binary.loadSharedWeightsFromOrxen())
        return API_FAIL(status, "Failed to get Reference Weights Blob\n");
      API_VERBOSE("Loaded %zu shared weight blobs from Orxen\n", binary.sharedWeights().size());
    }
    const uint64_t size = registerSharedWeightBlobs(context, binary);
    API_VERBOSE("Graph memory usage summary, context id %u, shared graph weights size %" PRIu64 "\n", context.handle,
                size);
    return VREK_SUCCESS;
  }

  // The client of a deferred load asks for these sizes, to supply the buffers.
  Status measureGraph(DaxelContext& context, size_t index) {
    const Bytes graph = load_->binary.graphData(index);
    if (graph.empty()) return API_FAIL(kUnusable, "Failed to read out graph %zu.\n", index);
    const uint32_t cores = load_->graphs[index].requestedFeatures[Feature::NumCores];
    if (context.deferredGraphInit && cores > 1) {
      return API_FAIL(kNotSupported,
                      "Deferred graph init is not supported with multicore graphs. graphId:%zu, cores:%d\n", index,
                      cores);
    }

    if (const auto ranges = blob::getPickleWeightOffsets(graph)) {
      uint64_t weights = 0;
      for (const blob::WeightRange& range : *ranges) weights = saturatingAdd(weights, range.size);
      context.totalWeightSize = saturatingAdd(context.totalWeightSize, roundUpForReservation(weights));
    }
    const auto spillFill = blob::getGraphSpillFillBufferSizes(graph, getSocModel() == kPooledCoresSocModel ? 1 : cores);
    if (!spillFill)
      return API_FAIL(VREK_CONTEXT_ERROR_GET_BINARY_FAILED, "Error in reading core spill-fill buffer size\n\n");
    load_->maxSpillFillSize = std::max(load_->maxSpillFillSize, spillFill->total);
    context.maxSpillFillSize = roundUpForReservation(load_->maxSpillFillSize);
    return VREK_SUCCESS;
  }

  Status deferLoad(DaxelContext& context) const {
    if (applyPriorityConfigBeforeGraphInit(bundle_, context, request_.configs)) {
      return API_FAIL(kUnusable, "Failed to apply priority config before graph init\n");
    }
    // The context owns the step, and the bundle the context.
    context.deferredStep.exchange(
        [&bundle = bundle_, &context, load = load_](uint64_t startTimeUs, Vrek_ProfileHandle_t profile) {
          return runDeferredLoad(bundle, context, *load, startTimeUs, profile);
        });
    return recordCreationTime(startTimeUs_, request_.profile);
  }

  Bundle& bundle_;
  const BinaryCreation& request_;
  const uint64_t startTimeUs_ = getTimeUs();
  std::shared_ptr<PendingLoad> load_;
  ProfileHold profileHold_;  // for the whole creation
};

}  // namespace

Status checkBinaryCallback(const Vrek_ContextBinaryCallback_t* callbacks) {
  if (!callbacks) return API_FAIL(kInvalidArgument, "None context callback provided!\n");
  if (callbacks->type != VREK_CONTEXT_CALLBACK_DMA_BUFFER) {
    return API_FAIL(kInvalidArgument, "Invalid context callback type, only dma buffer type is suppported right now\n");
  }
  if (callbacks->version != VREK_CONTEXT_CALLBACK_VERSION_1) {
    return API_FAIL(kInvalidArgument, "Invalid context dma buffer callback version, only v1 is suppported right now\n");
  }
  if (!callbacks->provideData || !callbacks->releaseData) {
    return API_FAIL(kInvalidArgument, "Invalid data provide callback or data release callback.\n");
  }
  return VREK_SUCCESS;
}

inline namespace pipeline {

Status contextCreateFromBinary(Bundle& bundle, const BinaryCreation& request, Vrek_ContextHandle_t* handle) {
  if (!handle) return API_FAIL(kInvalidArgument, "NULL context handle.\n");
  const BackendCall call(bundle.backends, request.backend);
  if (call.status()) return VREK_CONTEXT_ERROR_INVALID_HANDLE;
  ContextBuilder builder(bundle, request, /*inList=*/false);
  if (const Status status = builder.openBinary()) return status;

  const auto context = createContextInBackend(bundle, request.backend);
  if (!context) return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE, "Failed to get context 0x%x\n", 0);
  const ScopeGuard endCreation([&] { context->endCreate(); });
  ScopeGuard discard([&] {
    discardContext(bundle, *context);
    *handle = nullptr;
  });
  *handle = toHandle(context->handle);

  const auto [status, refused] = builder.build(*context);
  if (status == VREK_SUCCESS || refused) discard.dismiss();
  return status;
}

Status contextCreateFromBinaryWithSignal(Bundle& bundle, const BinaryCreation& request, Vrek_ContextHandle_t* handle) {
  if (!bundle.router->supports(Capability::CreateFromBinaryWithSignal)) return kNotSupported;
  return contextCreateFromBinary(bundle, request, handle);
}

Status contextCreateFromBinaryWithCallback(Bundle& bundle, const BinaryCreation& request,
                                           Vrek_ContextHandle_t* handle) {
  if (!bundle.router->supports(Capability::CreateFromBinaryWithCallback)) return kNotSupported;
  if (const Status status = checkBinaryCallback(request.callbacks)) return status;
  return contextCreateFromBinary(bundle, request, handle);
}

Status contextTryBinary(Bundle& bundle, const BinaryCreation& request) {
  if (!bundle.router->supports(Capability::ValidateBinary)) {
    return API_FAIL(kNotSupported, "Backend does not support VrekContext_validateBinary\n");
  }
  Vrek_ContextHandle_t handle = nullptr;
  const Status created = contextCreateFromBinary(bundle, request, &handle);
  const Status freed = handle ? contextFree(bundle, toId(handle), nullptr) : VREK_SUCCESS;
  return created ? created : freed;
}

Status fillListedContext(Bundle& bundle, const BinaryCreation& request, DaxelContext& context) {
  ContextBuilder builder(bundle, request, /*inList=*/true);
  if (const Status status = builder.openBinary()) return status;
  return builder.build(context).status;
}

}  // namespace pipeline
}  // namespace vrek::daxel
