// The router's dealings with the platform: the SoC, the log, graph environments, op packages and power.
#include "backend/router/router.h"

#include <velkor/log.h>

#include <string>
#include <utility>

#include "backend/router/graph_env_registry.h"
#include "backend/router/graph_options.h"
#include "platform/log.h"
#include "soc/soc_info_provider.h"

namespace vrek::daxel {
namespace {

// A package need not have a validator: the registry's complaint does not undo the registration.
Status keepValidator(Status registration, const char* operation, const RegisteredOpPackage& package,
                     OpValidatorRegistry& validators) {
  if (registration) {
    return API_FAIL(registration, "RouterVelkor %s failed, err = %d\n", operation, static_cast<int>(registration));
  }
  if (!package.name.empty()) validators.registerOpValidator(package.name.c_str(), package.validateOpConfig);
  return VREK_SUCCESS;
}

Status reported(Status status, const char* attempt) {
  if (status) API_ERROR("Failed to %s\n", attempt);
  return status;
}

}  // namespace

// ---- The platform ----

Status Router::initSupportDevicePlatformInfo() {
  const soc::SocInfo& soc = soc::SocInfoProvider::getInstance().getCurrentSocInfo();
  API_VERBOSE("Detected Carvel SOC %s with %zu SOCs\n", soc.getSocName().c_str(), soc.getSocIds().size());

  int32_t model = soc.getSocModel();
  if (model == soc::kUnknownSocModel) {
    model = soc::kDefaultSocModel;
    API_WARNING("No SoC detected, using the default model %d\n", model);
  }
  const Status status = discoverDevices(std::span(&model, 1), platformInfo_);
  if (status) API_ERROR("Init support device platform info failed\n");
  return status;
}

Status Router::getPreemptionType(uint32_t& type) const {
  uint8_t reportedType = 0;
  velkor_nn_device_preemption_support(0, &reportedType);
  type = reportedType;
  API_VERBOSE("The preemption type is %u\n", type);
  return VREK_SUCCESS;
}

uint32_t Router::resolveProcessDomain() const {
  API_VERBOSE("Router.Velkor does not support multi-PD; using single PD\n");
  return 0;
}

Status Router::setLogLevel(int32_t level, velkor_nn_env_t /*env*/) {
  kivra::lend_log_level(kivra::runtime_level_of(static_cast<uint32_t>(level)));
  velkor_nn_set_log_callback(runtimeLineToCallLog);
  return VREK_SUCCESS;
}

void Router::releaseLogLevel() { kivra::return_log_level(); }

Status Router::configureConcurrentResourceSharing(DaxelContext& context, const DaxelDevice& device,
                                                  bool existingContext,
                                                  const VrekDaxelContext_CustomConfig_t& config) const {
  if (config.option != VREK_DAXEL_CONTEXT_CONFIG_CONCURRENT_RESOURCE_SHARING) return VREK_SUCCESS;
  if (existingContext) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED,
                    "Concurrent resource sharing config is not supported by this API!\n");
  }
  if (device.getDeviceKeys().empty()) {
    return API_FAIL(VREK_CONTEXT_ERROR_INVALID_ARGUMENT,
                    "Could not find any HW device associated with this context %u\n", context.handle);
  }
  uint32_t preemption = 0;
  if (getPreemptionType(preemption) || preemption != kPreemptionByPriority) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED,
                    "Concurrent resource sharing config is not supported on this device\n");
  }

  API_VERBOSE("Concurrent resource sharing config is supported on this device\n");
  context.settings.set(ContextDaxelSettings::kConcurrentResourceSharing, true);
  const auto sharing = context.sharing.lock();
  sharing->requestedGroup = toId(config.groupRegistration.firstContext);
  sharing->requestedSpillFillSize = config.groupRegistration.spillFillSize;
  return VREK_SUCCESS;
}

// ---- Graph environments ----

GraphEnvOpener::Opened Router::createGraphEnvironment(uint32_t priority) {
  const std::string uri = "&morlet_env_priority=" + std::to_string(toRuntimePriority(priority));
  velkor_nn_env_t env = 0;
  if (const int64_t result = velkor_nn_open(uri.c_str(), &env)) {
    API_ERROR("Failed to created graph environment\n");
    return {static_cast<Status>(result), env};
  }
  API_VERBOSE("Created graph environment %" PRIu64 "\n", env);
  return {VREK_SUCCESS, env};
}

Status Router::setGraphEnvironmentThreadCount(uint64_t env, GraphEnvUnit unit, uint32_t count) {
  if (velkor_nn_set_thread_count(env, static_cast<uint32_t>(unit), count) == 0) return VREK_SUCCESS;
  return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Failed to set the graph environment's %s threads to %u\n",
                  unit == GraphEnvUnit::Vector ? "Sorvik" : "Dulmar", count);
}

void Router::destroyGraphEnvironment(uint64_t env) {
  if (env != 0) velkor_nn_close(env);
}

Status Router::switchGraphEnvironment(DaxelGraph& graph, GraphEnvRegistry& environments) {
  const Status status = environments.switchGraphEnv(graph, graph.getGraphEnvParams()).status;
  if (status == VREK_SUCCESS) return VREK_SUCCESS;
  return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Failed to switch graph environment with error %d\n",
                  static_cast<int>(status));
}

// ---- Op packages ----

namespace {

// A package's own code (its constructors, its interface's init and teardown) runs while the router holds its lock on
// the packages; a registration or an unload that such code calls would wait for itself, so it is refused.
class PackageCall {
 public:
  PackageCall() : nested_(std::exchange(inside_, true)) {}
  PackageCall(const PackageCall&) = delete;
  ~PackageCall() { inside_ = nested_; }
  bool refused() const {
    return nested_ && API_FAIL(true, "Op packages cannot be registered or unloaded from a package's own code\n");
  }

 private:
  static inline thread_local bool inside_ = false;
  const bool nested_;
};

}  // namespace

Status Router::registerOpPackage(const char* path, const char* interfaceProvider, OpPackageTarget target,
                                 OpValidatorRegistry& validators) {
  if (target == OpPackageTarget::Cpu) {
    return API_FAIL(VREK_BACKEND_ERROR_NOT_SUPPORTED,
                    "RouterVelkor Op pacakge target CPU is unsupported on this platform\n");
  }
  const PackageCall call;
  if (call.refused()) return VREK_BACKEND_ERROR_OP_PACKAGE_REGISTRATION_FAILED;
  const std::lock_guard lock(opPackageMutex_);
  RegisteredOpPackage package;
  const Status status = opPackages_.registerOpPackage(path, interfaceProvider, package);
  if (keepValidator(status, "registerOpPackage", package, validators)) {
    API_ERROR("RouterVelkor Failed to register op package packagePath %s, interfaceProvider %s, err = %d\n", path,
              interfaceProvider, static_cast<int>(status));
  }
  return status;
}

Status Router::registerOpPackageFromBinary(const void* image, uint64_t size, const char* interfaceProvider,
                                           OpPackageTarget target, OpValidatorRegistry& validators) {
  if (target == OpPackageTarget::Cpu) {
    return API_FAIL(VREK_BACKEND_ERROR_NOT_SUPPORTED, "Op package target CPU is unsupported on this platform\n");
  }
  const PackageCall call;
  if (call.refused()) return VREK_BACKEND_ERROR_OP_PACKAGE_REGISTRATION_FAILED;
  const std::lock_guard lock(opPackageMutex_);
  RegisteredOpPackage package;
  const Status status = opPackages_.registerOpPackageFromBinary(image, size, interfaceProvider, package);
  if (keepValidator(status, "registerOpPackageFromBinary", package, validators)) {
    API_ERROR("Failed to register op package from buffer, interfaceProvider %s, err = %d\n", interfaceProvider,
              static_cast<int>(status));
  }
  return status;
}

Status Router::logRegisterOpPackage(const char* path, const char* interfaceProvider, OpValidatorRegistry& validators) {
  API_VERBOSE("RouterVelkor registering OpPackage\n");
  return registerOpPackage(path, interfaceProvider, OpPackageTarget::Default, validators);
}

Status Router::unloadOpPackages(OpValidatorRegistry& validators) {
  const PackageCall call;
  if (call.refused()) return VREK_BACKEND_ERROR_OP_PACKAGE_REGISTRATION_FAILED;
  const std::lock_guard lock(opPackageMutex_);
  validators.clear();
  return opPackages_.unloadOpPackages();
}

// Packages that are loaded keep their ops: they may have been loaded before the backend started.
Status Router::clearOpPackageMaps() {
  API_VERBOSE("RouterVelkor clearing all OpPackage maps in Morlet\n");
  kivra::get_op_package_registry().clear_ops_of_unlisted_packages();
  return VREK_SUCCESS;
}

// ---- Power ----

Status Router::destroyPowerConfigId(DaxelDeviceKey, uint32_t powerConfigId) {
  return reported(destroyPerfPowerConfig(powerConfigId), "destroy powerConfigId");
}

Status Router::setRpcPollingTime(DaxelDeviceKey, uint32_t time) {
  return reported(daxel::setRpcPollingTime(time), "set RPC polling time");
}

Status Router::setRpcControlLatency(DaxelDeviceKey, uint32_t latency) {
  return reported(daxel::setRpcControlLatency(latency), "set RPC control latency");
}

Status Router::setPowerConfig(DaxelDeviceKey, std::span<const PowerRequest> requests) {
  return reported(setPerfInfraPowerConfig(requests), "set power config");
}

Status Router::setMemoryConfig(DaxelDeviceKey, std::span<const VrekDaxelPerf_MemoryConfig_t> requests) {
  return reported(setPerfInfraMemoryConfig(requests), "set memory config");
}

Status Router::getPerfInfrastructure(const VrekDaxelDevice_Infrastructure_t** infrastructure,
                                     Status (*fill)(VrekDaxelPerf_Infrastructure_t*)) {
  if (!infrastructure) return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Invalid device infrastructure pointer\n");
  const auto kept = infrastructure_.lock();
  if (!*kept) {
    VrekDaxelDevice_Infrastructure_t filled = {.type = VREK_DAXEL_INFRASTRUCTURE_PERF};
    if (fill(&filled.perf)) return API_FAIL(kUndefinedStatus, "Failed to get perf infrastructure\n");
    *kept = filled;
  }
  *infrastructure = &kept->value();
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
