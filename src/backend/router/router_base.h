// The part of the router that differs from platform to platform, and decides which roads of the API are open.
//
//   if (!router.supports(Capability::GraphComposition)) return VREK_COMMON_ERROR_NOT_SUPPORTED;
//   if (const Status status = router.runHook(Hook::PrepareOnDevice, {.graph = &graph})) return status;
//
// A platform answers those two. The steps that carry more than their subject have a function of their own, which ends
// in its hook unless the platform has something to do with the data.
#pragma once

#include <vrek/graph.h>

#include <functional>
#include <iosfwd>
#include <map>
#include <span>
#include <vector>

#include "backend/objects/context.h"
#include "backend/objects/device.h"
#include "backend/objects/signal.h"
#include "backend/op_packages/op_package_info_cache.h"
#include "backend/router/questions.h"
#include "backend/router/system_interface.h"

namespace vrek::daxel {

// What a step is about. A caller fills in what it has.
struct HookTarget {
  DaxelDevice* device = nullptr;
  DaxelContext* context = nullptr;
  DaxelGraph* graph = nullptr;
  DaxelDeviceKey key = {};
  uint64_t value = 0;  // the one number that some steps take: a queue depth, a time, a status
};

// All that exist in the process.
struct ObjectHandles {
  std::vector<uint32_t> devices;
  std::vector<uint32_t> contexts;
  std::vector<uint32_t> graphs;
};

// A context's place in a buffer that a list of contexts shares. Group 0 founds a group.
struct SharedBufferRequest {
  uint32_t group = 0;
  uint32_t context = 0;
  uint64_t size = 0;
  uint32_t priority = VREK_PRIORITY_UNDEFINED;
};

// What applying the largest adapter of some graphs needs.
struct AdapterBufferSizes {
  bool empty() const { return weights == 0 && quantParams == 0; }

  uint64_t weights = 0;
  uint64_t quantParams = 0;
};

enum class ReservedSpace : uint64_t { SharedWeights = 1, Io = 2, NonSharedWeights = 3 };
using Reservation = std::map<ReservedSpace, uint64_t>;  // in bytes

struct ReservationResult {
  Status status;
  bool stop;  // no other process domain is worth trying
};

// Shared weights that a model container holds already, and that further graphs may refer to.
struct ExistingSharedWeights {
  Bytes weights;
  Bytes metadata;
};

// The graphs of a context before their weights are shared, and what the sharing makes of them.
struct WeightSharing {
  struct Operation {
    uint64_t handle = 0;
    uint32_t blobCount = 0;
  };

  std::vector<DaxelGraph*> graphs;
  std::vector<uint64_t> graphSizes;
  std::vector<ExistingSharedWeights> existing;

  std::vector<Operation> operations;
  std::vector<uint64_t> reducedGraphSizes;
  std::vector<std::vector<uint8_t>> weightPickles;
  std::vector<uint64_t> blobSizes;
  std::vector<uint64_t> metadataSizes;
};

// Names one blob, or one graph, of a weight-sharing operation.
struct SharedWeightsItem {
  uint64_t operation = 0;
  uint64_t index = 0;
};

// The platform gives the slot back, and notifies, when the execution has ended.
struct AsyncExecution {
  DaxelGraph& graph;
  ExecutionTensors& tensors;
  ExecutionSlot slot;
  Vrek_ProfileHandle_t profile = nullptr;
  std::shared_ptr<DaxelSignal> signal;
  VrekGraph_NotifyFn_t notify = nullptr;
  void* notifyParam = nullptr;
  uint64_t startTimeUs = 0;
  bool prepared = false;  // the answer of prepareAsyncExecute
};

// What goes with a graph to its preparation.
struct GraphPreparation {
  Vrek_ProfileHandle_t profile = nullptr;
  uint64_t startTimeUs = 0;  // of the finalization
  uint64_t env = 0;
  std::shared_ptr<std::iostream> estimates;  // for the estimator's report, if the profile is to have one
};

// A context on its way to another process domain. It still has its binary and its preload buffers.
struct ContextReload {
  DaxelContext& context;
  DaxelDeviceKey key;
  uint64_t env = 0;
  Vrek_ProfileHandle_t profile = nullptr;
  OpPackageBucket opPackages;  // to be registered there
};

struct PendingInference {
  uint64_t inferenceId = 0;
  bool internal = false;
};
using PendingInferences = std::map<uint64_t, std::vector<PendingInference>>;  // by graph id

class RouterBase {
 public:
  virtual ~RouterBase() = default;

  virtual bool supports(Capability capability) const = 0;
  virtual Status runHook(Hook hook, const HookTarget& target = {}) = 0;

  // ---- Devices ----

  virtual Status applyDeviceConfig(DaxelDevice& device, const VrekDaxelDevice_CustomConfig_t& config,
                                   bool creating) = 0;
  virtual Status manageExtensionUsecase(DaxelDevice& device, const ObjectHandles&) {
    return runHook(Hook::ManageExtensionUsecase, {.device = &device});
  }
  // Reads the platform info of a device that is partitioned dynamically. `parse` takes a platform info of some of its
  // cores, as for a device of its own.
  using PlatformInfoParser = std::function<Status(const VrekDevice_PlatformInfo_t&)>;
  virtual Status parseDynamicPartitioningPlatformInfo(DaxelDevice& device, const VrekDevice_PlatformInfo_t& /*info*/,
                                                      const PlatformInfoParser& /*parse*/) {
    return runHook(Hook::ParseDynamicPartitioningPlatformInfo, {.device = &device});
  }
  // The ids are those that the device's contexts hold.
  virtual Status removeDeviceCacheFromExtension(DaxelDevice& device, DaxelDeviceKey key,
                                                std::span<const uint64_t> /*cacheIds*/) {
    return runHook(Hook::RemoveDeviceCacheFromExtension, {.device = &device, .key = key});
  }

  // ---- Loading contexts ----
  virtual uint32_t getDefaultAsyncExecutionQueueDepth() const { return 0; }
  virtual uint32_t getListLoadThreadCount() const { return 0; }
  virtual uint64_t estimateIoMemory(uint64_t ioSize) const { return ioSize; }
  virtual uint64_t getAdapterBufferSize(const DaxelContext&) const { return 0; }
  virtual Status setAdapterBufferSize(uint32_t /*group*/, DaxelDeviceKey key, const AdapterBufferSizes&) {
    return runHook(Hook::SetAdapterBufferSize, {.key = key});
  }
  // Asked only of a platform that has multicore devices.
  virtual Status validateNumCores(uint32_t needed, uint32_t available) const {
    return needed <= available ? VREK_SUCCESS : VREK_COMMON_ERROR_NOT_SUPPORTED;
  }
  virtual Status translateLoadStatus(const DaxelContext&, Status status) const { return status; }
  virtual Status setSharedWeightsBuffers(DaxelContext& context, DaxelDeviceKey key) = 0;

  // ---- Buffers that a list of contexts shares ----
  virtual Status createSharedSpillFillBuffer(const SharedBufferRequest&) {
    return runHook(Hook::CreateSharedSpillFillBuffer);
  }
  virtual Status createSharedVtcmBackupBuffer(const SharedBufferRequest&) {
    return runHook(Hook::CreateSharedVtcmBackupBuffer);
  }
  virtual Status setSharedVtcmContext(const SharedBufferRequest&) { return runHook(Hook::SetSharedVtcmContext); }
  virtual Status setPerCoreSpillFillSharing(const SharedBufferRequest&, std::span<const uint64_t> /*sizes*/) {
    return runHook(Hook::SetPerCoreSpillFillSharing);
  }
  virtual ReservationResult reserveBufferVa(uint32_t /*group*/, DaxelDeviceKey key, const Reservation&) {
    return {runHook(Hook::ReserveBufferVa, {.key = key}), true};
  }

  // ---- Detachable buffers ----
  virtual Status getDetachableFds(DaxelContext& context, std::vector<int32_t>&) {
    return runHook(Hook::GetDetachableFds, {.context = &context});
  }
  virtual Status getDetachableBuffers(DaxelContext& context, std::vector<VrekDaxelContext_DetachableBuffer_t>&) {
    return runHook(Hook::GetDetachableBuffers, {.context = &context});
  }

  // ---- Writing a binary, and sharing weights among its graphs ----

  virtual Status getSystemInterface(SystemInterface*&) { return runHook(Hook::GetSystemInterface); }
  virtual Status shareWeights(DaxelContext& context, WeightSharing&) {
    return runHook(Hook::ShareWeights, {.context = &context});
  }
  virtual Status serializeSharedWeights(SharedWeightsItem, std::span<uint8_t>) {
    return runHook(Hook::SerializeSharedWeights);
  }
  virtual Status serializeGraphWithSharedWeights(SharedWeightsItem, std::span<uint8_t>) {
    return runHook(Hook::SerializeGraphWithSharedWeights);
  }
  virtual Status referenceWeightSharing(SharedWeightsItem, std::span<uint8_t> /*metadata*/) {
    return runHook(Hook::ReferenceWeightSharing);
  }

  // ---- Preparing a composed graph ----

  virtual Status setFileIoStream(DaxelGraph& graph, std::shared_ptr<std::iostream>) {
    return runHook(Hook::SetFileIoStream, {.graph = &graph});
  }
  virtual Status prepareOnDevice(DaxelDevice& device, DaxelContext& context, DaxelGraph& graph,
                                 const GraphPreparation&) {
    return runHook(Hook::PrepareOnDevice, {&device, &context, &graph});
  }
  // Enters them in the preparation's profile.
  virtual void getPerformanceEstimates(DaxelGraph& graph, const GraphPreparation&) {
    runHook(Hook::GetPerformanceEstimates, {.graph = &graph});
  }

  // ---- Switching graphs ----

  virtual Status reloadContextOnPd(const ContextReload& reload) {
    return runHook(Hook::ReloadContextOnPd, {.context = &reload.context, .key = reload.key});
  }
  virtual Status applyBinarySectionToGraph(DaxelContext& context, DaxelGraph& graph, const AdapterSection& section,
                                           Vrek_ProfileHandle_t) {
    return runHook(Hook::ApplyBinarySection, {.context = &context, .graph = &graph, .value = section.type});
  }

  // ---- Asynchronous execution ----
  virtual bool prepareAsyncExecute(DaxelGraph&) { return false; }
  virtual Status executeGraphAsync(const AsyncExecution& execution) {
    return runHook(Hook::ExecuteGraphAsync, {.graph = &execution.graph});
  }
  virtual PendingInferences getPendingInternalSignals(std::span<const DaxelDeviceKey>) { return {}; }
  virtual Status abortMulticoreGraphForSSR(DaxelGraph& graph, std::span<const PendingInference>) {
    return runHook(Hook::AbortMulticoreGraphForSsr, {.graph = &graph});
  }
};

}  // namespace vrek::daxel
