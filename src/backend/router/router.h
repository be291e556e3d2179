// The API layer's one gateway to the graph runtime and the platform. A call goes to the runtime with the arguments that
// it needs, and a failure comes back logged, as a status of the API. `env` is always a graph environment's handle.
//
// What needs none of the router's state stands beside it: config_options.h, context_blobs.h, supported_features.h and
// profiling.h.
#pragma once

#include <velkor/velkor_nn.h>
#include <vrek/perf_infrastructure.h>

#include <memory>
#include <optional>

#include "backend/handles/log_handles.h"
#include "backend/op_packages/op_package_manager.h"
#include "backend/op_packages/op_validator_registry.h"
#include "backend/power/power_settings.h"
#include "backend/router/device_discovery.h"
#include "backend/router/graph_env_opener.h"
#include "backend/router/router_base.h"
#include "backend/router/shared_buffers.h"
#include "backend/translation/op_config_translation.h"

namespace vrek::daxel {

class GraphEnvRegistry;
class ProfileWriter;

struct KeboCompressionStatus {
  bool activations = false;
  bool weights = false;
};

// One synchronous execution. The tensors have been matched against the graph's. After a run their outputs have the
// dimensions that the runtime gave them.
struct Execution {
  DaxelGraph& graph;
  ExecutionTensors& tensors;
  velkor_nn_env_t env = 0;
  ProfileWriter* writer = nullptr;  // of the profile, if there is one
  Vrek_ProfileHandle_t profile = nullptr;
};

class Router : public RouterBase, public GraphEnvOpener, public OpPackageLogging {
 public:
  // ---- The platform ----

  // Identifies the SoC and lists its devices. A failure keeps the previous list.
  virtual Status initSupportDevicePlatformInfo();
  virtual const VrekDevice_PlatformInfo_t* getPlatformInfo() const {
    return platformInfo_ ? &platformInfo_->record : nullptr;
  }

  // The kind of preemption under which contexts of one priority never interrupt each other.
  static constexpr uint32_t kPreemptionByPriority = 3;
  virtual Status getPreemptionType(uint32_t& type) const;
  // This platform has one process domain.
  uint32_t resolveProcessDomain() const;

  // Sends the graph runtime's log, up to a level of the API, to the API's log.
  virtual Status setLogLevel(int32_t level, velkor_nn_env_t env);
  // When the last backend goes: the graph runtime's level is again what its own functions set.
  void releaseLogLevel();

  // ---- Graph environments ----

  Opened createGraphEnvironment(uint32_t priority) override;
  Status setGraphEnvironmentThreadCount(uint64_t env, GraphEnvUnit unit, uint32_t count) override;
  void destroyGraphEnvironment(uint64_t env) override;

  // Moves the graph to the environment that its settings call for.
  Status switchGraphEnvironment(DaxelGraph& graph, GraphEnvRegistry& environments);

  // ---- Loading, executing and freeing graphs ----

  // Loads the context's graph records in order, and stops at the first failure. The profile may be null.
  virtual Status loadGraph(DaxelContext& context, DaxelDevice& device, GraphEnvRegistry& environments,
                           ProfileWriter* profile);
  virtual Status executeGraph(const Execution& execution);
  virtual Status triggerGraphAbort(const DaxelGraph& graph, velkor_nn_env_t env);
  // Leaves the graph without a core graph.
  virtual Status graphFree(DaxelGraph& graph, velkor_nn_env_t env);

  // Answers the runtime's result, and logs nothing.
  virtual int32_t setGraphOption(VelkorNNGraph* core, const char* name, const char* value, velkor_nn_env_t env);
  Status setVtcmRequestTimeout(const DaxelGraph& graph, int32_t timeout, velkor_nn_env_t env);

  // Hands a changed priority on to graphs that must all be finalized.
  Status checkGraphsFinalizedForBinary(std::span<DaxelGraph* const> graphs, DaxelContext& context, DaxelDevice& device,
                                       velkor_nn_env_t env);

  static uint32_t getCoreGraphId(VelkorNNGraph* core, velkor_nn_env_t env);  // 0 for an unknown graph
  // The graph runtime's graph of a backend's graph, found by its id in the runtime's registry: null where it has none,
  // or where that id holds no graph of a backend's.
  static VelkorNNGraph* core(const DaxelGraph& graph);
  static KeboCompressionStatus getKeboCompressionStatus(VelkorNNGraph* core, velkor_nn_env_t env);

  // ---- Composing and serializing graphs, which this platform's runtime refuses once the graph is created ----

  virtual Status graphCreate(const char* name, VelkorNNGraph*& core, const std::vector<GraphOption>& options,
                             velkor_nn_env_t env);
  virtual Status graphApiRecorderCreate(const char* name, VelkorNNGraph*& core, const char* recorderName,
                                        velkor_nn_env_t env);
  virtual Status graphAddNode(DaxelGraph& graph, const Vrek_OpConfig_t& config, uint32_t& nodeId, uint32_t dspArch,
                              velkor_nn_env_t env);
  virtual Status graphAddConstTensor(DaxelGraph& graph, const Vrek_Tensor_t& tensor, uint32_t& nodeId,
                                     velkor_nn_env_t env);
  // Adds the constant nodes that hold a tensor's quantization, if its encoding is of that kind.
  virtual Status constructConstQuantization(ConstQuantization kind, DaxelGraph& graph, const Vrek_Tensor_t& tensor,
                                            QuantizationNodes& nodes, velkor_nn_env_t env);
  virtual Status validateTensor(const Vrek_Tensor_t& tensor) const;

  // Appends the size.
  virtual Status getGraphSerializedSize(const DaxelGraph& graph, std::vector<uint64_t>& sizes, velkor_nn_env_t env);
  virtual Status graphSerialize(const DaxelGraph& graph, std::span<uint8_t> buffer, velkor_nn_env_t env);

  // ---- Context groups, external buffers and registered memory ----

  SharedBuffers& sharedBuffers() { return sharedBuffers_; }
  // Passes over any other option. A context that existed before its binary was given cannot take this one.
  Status configureConcurrentResourceSharing(DaxelContext& context, const DaxelDevice& device, bool existingContext,
                                            const VrekDaxelContext_CustomConfig_t& config) const;

  // ---- Op packages ----

  // For the list of operations and the packages' tables.
  vrekOpPackageManager& opPackages() { return opPackages_; }

  Status registerOpPackage(const char* path, const char* interfaceProvider, OpPackageTarget target,
                           OpValidatorRegistry& validators);
  Status registerOpPackageFromBinary(const void* image, uint64_t size, const char* interfaceProvider,
                                     OpPackageTarget target, OpValidatorRegistry& validators);
  // For a host's request.
  Status logRegisterOpPackage(const char* path, const char* interfaceProvider, OpValidatorRegistry& validators);
  // The packages' validators go first: they are code of the libraries.
  Status unloadOpPackages(OpValidatorRegistry& validators);
  static Status clearOpPackageMaps();

  Status opPackageLogInitialize(VrekLog_Callback_t callback, VrekLog_Level_t level) override {
    return opPackages_.logInitialize(callback, level);
  }
  Status opPackageLogSetLevel(VrekLog_Level_t level) override { return opPackages_.logSetLevel(level); }
  Status opPackageLogTerminate() override { return opPackages_.logTerminate(); }

  // ---- Power ----

  virtual Status destroyPowerConfigId(DaxelDeviceKey key, uint32_t powerConfigId);
  virtual Status setRpcPollingTime(DaxelDeviceKey key, uint32_t time);
  virtual Status setRpcControlLatency(DaxelDeviceKey key, uint32_t latency);
  virtual Status setPowerConfig(DaxelDeviceKey key, std::span<const PowerRequest> requests);
  virtual Status setMemoryConfig(DaxelDeviceKey key, std::span<const VrekDaxelPerf_MemoryConfig_t> requests);

  // The first call that succeeds has `fill` write the functions; the record then lives as long as the router.
  Status getPerfInfrastructure(const VrekDaxelDevice_Infrastructure_t** infrastructure,
                               Status (*fill)(VrekDaxelPerf_Infrastructure_t*));

 private:
  std::optional<PlatformInfo> platformInfo_;
  vrekOpPackageManager opPackages_;
  ApiMutex opPackageMutex_;  // keeps the validators in step with the packages
  SharedBuffers sharedBuffers_;
  Guarded<std::optional<VrekDaxelDevice_Infrastructure_t>> infrastructure_;
};

std::unique_ptr<Router> createDefaultRouter();

}  // namespace vrek::daxel
