#include "backend/contexts/list_creation.h"

#include "backend/contexts/context_device.h"
#include "backend/contexts/context_teardown.h"
#include "backend/contexts/create_from_binary.h"
#include "backend/contexts/graph_loader.h"
#include "backend/contexts/list_resources.h"
#include "backend/contexts/list_survey.h"
#include "backend/contexts/registration.h"
#include "backend/contexts/worker_pool.h"
#include "backend/devices/signals.h"
#include "backend/devices/ssr.h"
#include "backend/lists.h"
#include "backend/router/router.h"
#include "platform/scope_guard.h"

namespace vrek::daxel {
namespace {

constexpr Status kInvalidArgument = VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
constexpr Status kUnusable = VREK_CONTEXT_ERROR_CREATE_FROM_BINARY;
constexpr Status kNotSupported = VREK_COMMON_ERROR_NOT_SUPPORTED;

bool isRestart(Status status) {
  return status == VREK_COMMON_ERROR_SYSTEM_COMMUNICATION || status == VREK_COMMON_ERROR_SYSTEM_COMMUNICATION_FATAL;
}

// ---- The client's arguments ----

// The last entry counts. An option that is absent is all zeros.
VrekDaxelContext_CustomConfig_t findListOption(ContextConfigs configs, VrekDaxelContext_ConfigOption_t option) {
  VrekDaxelContext_CustomConfig_t found = {.option = option, .groupRegistration = {}};
  for (const VrekContext_Config_t* config : entriesOf(configs)) {
    const VrekDaxelContext_CustomConfig_t* custom = customConfigOf(*config);
    if (!custom) API_ERROR("Not support this config option: %d\n", config->option);
    if (custom && custom->option == option) found = *custom;
  }
  return found;
}

Status checkConcurrentSharing(Bundle& bundle, const DaxelDevice& device) {
  const std::vector<DaxelDeviceKey> keys = device.getDeviceKeys();
  if (keys.empty()) {
    return API_FAIL(kInvalidArgument, "Could not find any HW device associated with this device %p\n",
                    toHandle(device.handle));
  }
  const auto fail = [&bundle, key = keys.front()](Status status, const char* what) {
    API_ERROR("%s for devConfig {%d,%d,%d}\n", what, key.deviceId, key.coreId, key.pdId);
    return handleSSR(bundle, status, key);
  };
  uint32_t preemption = 0;
  if (const Status status = bundle.router->getPreemptionType(preemption))
    return fail(status, "Failed to query preemption type");
  if (preemption != Router::kPreemptionByPriority) {
    return API_FAIL(kNotSupported, "Concurrent resource sharing config is not supported on this device\n");
  }
  if (const Status status = bundle.router->sharedBuffers().queryVtcmInfo())
    return fail(status, "Fail to set vtcm size");
  return VREK_SUCCESS;
}

Status readListOptions(Bundle& bundle, const DaxelDevice& device, ContextConfigs configs, ListOptions& options) {
  options.shareResources = findListOption(configs, VREK_DAXEL_CONTEXT_CONFIG_SHARE_RESOURCES).flag != 0;
  if (options.shareResources) {
    if (!bundle.router->supports(Capability::SharedResources)) {
      return API_FAIL(kNotSupported, "Backend does not support shared resources enabled optimization\n");
    }
    options.mode =
        SharingMode{findListOption(configs, VREK_DAXEL_CONTEXT_CONFIG_RESOURCE_SHARING_MODE).resourceSharingMode};
  }
  options.concurrent = options.mode == SharingMode::Concurrent && !deviceHasMulticoreHardware(device);
  if (options.concurrent) {
    if (const Status status = checkConcurrentSharing(bundle, device)) return status;
  }
  options.reusedIoLimitMb = findListOption(configs, VREK_DAXEL_CONTEXT_CONFIG_REUSED_IO_LIMIT).reusedIoLimitMb;
  return VREK_SUCCESS;
}

Status readParams(const VrekContext_Params_t& given, VrekContext_ParamsV2_t& params) {
  if (given.version == VREK_CONTEXT_PARAMS_VERSION_1) {
    params = {given.v1, nullptr};
  } else if (given.version == VREK_CONTEXT_PARAMS_VERSION_2 && given.v2) {
    params = *given.v2;
  } else {
    return API_FAIL(kInvalidArgument, "Invalid context params version, only v2 and below are currently supported\n");
  }
  if (!params.base.binaryBuffer) return API_FAIL(kInvalidArgument, "Invalid binary buffer handle, which is nullptr\n");
  if (params.base.binaryBufferSize == 0) return API_FAIL(kInvalidArgument, "Invalid binary buffer size, which is 0 \n");
  // The client could never learn the context's handle.
  if (!params.base.notifyFunc) return API_FAIL(kInvalidArgument, "Invalid notify function, which is nullptr\n");
  return params.binaryCallback ? checkBinaryCallback(params.binaryCallback) : VREK_SUCCESS;
}

struct Entry {
  VrekContext_ParamsV2_t params;
  std::shared_ptr<DaxelContext> context;
  Status status = kUnusable;  // until a load says otherwise
};

// ---- Telling the client ----

Status notifyGraphs(const Bundle& bundle, const Entry& entry) {
  const VrekContext_ParamsV1_t& params = entry.params.base;
  Status result = VREK_SUCCESS;
  for (const uint32_t handle : entry.context->graphHandles.copy()) {
    const auto graph = bundle.graphs.get(handle);
    if (!graph) {
      result = API_FAIL(kUnusable, "Graph %u doesn't exist in the registry\n", handle);
      continue;
    }
    API_VERBOSE("Ready to call notification function for graph %u\n", handle);
    if (!graph->isEnabled()) continue;
    params.notifyFunc(nullptr, toHandle(handle), graph->name().c_str(), VREK_CONTEXT_NOTIFY_TYPE_GRAPH,
                      params.notifyParam, VREK_SUCCESS);
  }
  return result;
}

Status notify(const Bundle& bundle, const Entry& entry) {
  Status result = entry.status ? entry.status : notifyGraphs(bundle, entry);
  const uint32_t handle = entry.context->handle;
  if (result == VREK_SUCCESS) {
    API_VERBOSE("Calling notification for context %u\n", handle);
  } else {
    if (result != kNotSupported && !isRestart(result) && !isAbortedCreation(result)) result = kUnusable;
    API_ERROR("Failed to create context from binary with err 0x%" PRIx64 "\n", result);
  }
  const VrekContext_ParamsV1_t& params = entry.params.base;
  params.notifyFunc(result ? nullptr : toHandle(handle), nullptr, nullptr, VREK_CONTEXT_NOTIFY_TYPE_CONTEXT,
                    params.notifyParam, result);
  API_VERBOSE("Create from binary status for context %u is %" PRIu64 "\n", handle, result);
  return result;
}

// However the creation ends, the destructor releases the signal and frees the contexts that the client does not get.
class ContextList {
 public:
  ContextList(Bundle& bundle, const ListCreation& request, const DaxelDevice& device, const ListOptions& options)
      : bundle_(bundle),
        request_(request),
        device_(device),
        options_(options),
        multicore_(deviceHasMulticoreHardware(device)),
        survey_(bundle, device, options) {}

  ~ContextList() {
    endCreations();
    if (signalBound_) releaseSignalContextList(bundle_, request_.signal, handles());
    for (const Entry& entry : entries_) {
      // Those that a subsystem restart has hit are left to its handling.
      if (entry.status && !isRestart(entry.status)) discardContext(bundle_, *entry.context);
    }
  }

  Status create() {
    if (const Status status = createContexts()) return status;
    for (const auto& [params, context, result] : entries_) {
      const Bytes buffer = asBytes(params.base.binaryBuffer, params.base.binaryBufferSize);
      if (const Status status = survey_.addContext(*context, buffer, params.base.configs)) return status;
    }
    if (const Status status = setUpSharedResources()) return status;
    if (const Status status = bindSignal()) return status;

    if (const size_t workers = workerCount()) {
      loadSideBySide(workers);
    } else {
      loadInTurn();
    }
    endCreations();
    return report();
  }

 private:
  std::vector<uint32_t> handles() const {
    std::vector<uint32_t> all;
    for (const Entry& entry : entries_) all.push_back(entry.context->handle);
    return all;
  }

  Status createContexts() {
    for (const VrekContext_Params_t* given : entriesOf(request_.entries)) {
      Entry entry{};
      if (const Status status = readParams(*given, entry.params)) return status;
      entry.context = createContextInBackend(bundle_, request_.backend);
      if (!entry.context) {
        return API_FAIL(VREK_CONTEXT_ERROR_INVALID_HANDLE,
                        "Failed to create and register context with context handle: %p\n", toHandle(0));
      }
      entry.context->settings.set(ContextDaxelSettings::kOwnsDefaultDevice, request_.device == 0);
      entries_.push_back(std::move(entry));
    }
    return VREK_SUCCESS;
  }

  // ---- What the contexts share ----

  Status setUpSharedResources() {
    const SharedResourcePlan plan = survey_.plan();
    const uint32_t backupSize = survey_.maxGraphVtcmSize();
    API_VERBOSE("VTCM backup buffer sharing %s, isMutliCore %s\n", backupSize != 0 ? "enabled" : "disabled",
                multicore_ ? "true" : "false");
    if (backupSize != 0) API_VERBOSE("SharedVTCM backup buffer size %u\n", backupSize);

    if (const Status status = registerBuffers(plan))
      return API_FAIL(status, "Failed to register spill-fill and VTCM backup buffers\n");
    shareAdapterBuffers();
    if (!options_.reservesAddressSpace()) return VREK_SUCCESS;
    const Reservation reservation = sizeReservation(plan, entries_.size(), options_.reusedIoLimitMb, multicore_);
    if (const Status status = reserveAddressSpace(bundle_, device_, survey_.groupId(), reservation)) {
      return API_FAIL(isRestart(status) ? status : kUnusable, "Failed to reserve VA for shared weights/IO\n");
    }
    return VREK_SUCCESS;
  }

  Status registerBuffers(const SharedResourcePlan& plan) {
    if (!options_.shareResources) return VREK_SUCCESS;
    if (options_.concurrent) {
      API_VERBOSE("Register spill-fill and VTCM Backup buffers per context priority\n");
      return registerBuffersPerPriority(bundle_, plan, survey_.groupId());
    }
    API_VERBOSE("Register spill-fill and VTCM Backup buffers for all contexts\n");
    return registerBuffersForAllContexts(bundle_, handles(), plan, survey_.maxGraphVtcmSize());
  }

  // The contexts load even if the platform has no such buffers.
  void shareAdapterBuffers() {
    if (survey_.adapterSizes().empty()) return;
    for (const Entry& entry : entries_) entry.context->sharing.lock()->adapterBufferGroup = survey_.groupId();
    bundle_.router->setAdapterBufferSize(survey_.groupId(), firstOrNoKey(device_.getDeviceKeys()),
                                         survey_.adapterSizes());
  }

  Status bindSignal() {
    if (request_.signal == 0) return VREK_SUCCESS;
    for (const Entry& entry : entries_) entry.context->createState = CreateState::InFlight;
    if (const Status status = bindSignalToContextList(bundle_, request_.signal, handles())) {
      return API_FAIL(status, "Failed to bind signal to context list, err %" PRIu64 "\n", status);
    }
    signalBound_ = true;
    return VREK_SUCCESS;
  }

  // ---- Loading ----

  // 0 where the contexts must be loaded in turn, or the platform has no threads to spare.
  size_t workerCount() const {
    if (options_.shareResources || (multicore_ && survey_.anyUsesFarMemory())) return 0;
    return std::min<size_t>(bundle_.router->getListLoadThreadCount() / 2, entries_.size());
  }

  void load(Entry& entry) noexcept {
    const VrekContext_ParamsV1_t& params = entry.params.base;
    const BinaryCreation creation = {
        request_.backend,        device_.handle, params.configs,  params.binaryBuffer,
        params.binaryBufferSize, params.profile, request_.signal, entry.params.binaryCallback};
    try {
      entry.status = fillListedContext(bundle_, creation, *entry.context);
    } catch (const std::exception& error) {
      API_ERROR("Context %u failed with an exception: %s\n", entry.context->handle, error.what());
    }
    if (signalBound_) publishCreateState(*entry.context, entry.status);
  }

  void loadSideBySide(size_t workers) {
    DspWorkerPool pool(workers);
    for (Entry& entry : entries_) {
      if (!pool.submitWork([this, &entry] { load(entry); })) {
        API_ERROR("Error in submitting context create from bin job to worker queue\n");
      }
    }
    pool.waitToFinish();
  }

  void loadInTurn() {
    for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
      load(*entry);
      if (isRestart(entry->status) || (signalBound_ && isAbortedCreation(entry->status))) {
        return giveUp(*entry, {entry + 1, entries_.end()});
      }
    }
  }

  static void giveUp(const Entry& failed, std::span<Entry> remaining) {
    const uint32_t handle = failed.context->handle;
    const bool restart = isRestart(failed.status);
    if (restart) {
      const DaxelDeviceKey key = firstOrNoKey(failed.context->deviceKeys.copy());
      API_ERROR("Failed to create context from binary (context 0x%x on devConfig {%d,%d,%d})\n", handle, key.deviceId,
                key.coreId, key.pdId);
    }
    for (Entry& entry : remaining) {
      API_ERROR("Cannot create context from binary for context 0x%x due to %s context 0x%x\n", entry.context->handle,
                restart ? "SSR on previous attempt for" : "signal abort on previous", handle);
      entry.status = failed.status;
    }
  }

  // The client may free a context as soon as it is notified, and an abort may be waiting for one that was never tried.
  void endCreations() {
    for (const Entry& entry : entries_) {
      if (signalBound_) publishCreateState(*entry.context, entry.status);
      entry.context->endCreate();
    }
  }

  Status report() {
    Status result = VREK_SUCCESS;
    for (Entry& entry : entries_) {
      entry.status = notify(bundle_, entry);
      if (entry.status == VREK_SUCCESS) continue;
      result = API_FAIL(entry.status, "Context %u failed during initialization. Err: %" PRIu64 "\n",
                        entry.context->handle, entry.status);
    }
    return result;
  }

  Bundle& bundle_;
  const ListCreation& request_;
  const DaxelDevice& device_;
  const ListOptions options_;
  const bool multicore_;
  ListSurvey survey_;
  std::vector<Entry> entries_;
  bool signalBound_ = false;
};

}  // namespace

Status contextCreateFromBinaryListAsync(Bundle& bundle, const ListCreation& request) {
  if (!bundle.router->supports(Capability::CreateFromBinaryListAsync)) {
    return API_FAIL(kNotSupported, "Backend does not support VrekContext_createFromBinaryListAsync\n");
  }
  if (request.signal != 0 && !bundle.router->supports(Capability::CreateFromBinaryListWithSignal)) {
    return API_FAIL(kNotSupported, "Backend does not support a signal with VrekContext_createFromBinaryListAsync\n");
  }
  if (!requireBackend(bundle, request.backend)) return VREK_CONTEXT_ERROR_INVALID_HANDLE;
  const BackendCall call(bundle.backends, request.backend);
  if (call.status()) return VREK_CONTEXT_ERROR_INVALID_HANDLE;
  if (entriesOf(request.entries).empty()) return API_FAIL(kInvalidArgument, "None context params provided!\n");

  uint32_t deviceHandle = request.device;
  if (deviceHandle == 0) {
    if (const Status status = createDefaultDevice(bundle, request.backend, deviceHandle)) return status;
  }
  const auto device = bundle.devices.get(deviceHandle);
  if (!device)
    return API_FAIL(VREK_DEVICE_ERROR_INVALID_HANDLE, "Failed to find device %p from registry\n",
                    toHandle(deviceHandle));
  // It stays if any context has come to be on it, and goes with the last of those.
  const ScopeGuard releaseDevice([&] {
    if (request.device == 0) releaseDefaultDevice(bundle, *device);
  });

  ListOptions options;
  if (const Status status = readListOptions(bundle, *device, request.configs, options)) return status;
  return ContextList(bundle, request, *device, options).create();
}

}  // namespace vrek::daxel
