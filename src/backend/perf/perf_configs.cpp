#include "backend/perf/perf_configs.h"

#include "backend/devices/features.h"
#include "backend/devices/power_config_ids.h"
#include "backend/devices/ssr.h"
#include "backend/lists.h"
#include "backend/perf/power_votes.h"
#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

using PowerConfig = VrekDaxelPerf_PowerConfig_t;
using MemoryConfig = VrekDaxelPerf_MemoryConfig_t;

constexpr Status kInvalidInput = VREK_DAXEL_PERF_ERROR_INVALID_INPUT;

Status setControlLatency(Router& router, PerfInfraState& state, DaxelDeviceKey key, uint32_t latency) {
  API_VERBOSE("set power settings rpc control latency %u\n", latency);
  if (const Status status = router.setRpcControlLatency(key, latency)) {
    return API_FAIL(status, "Failed to set rpc control latency %" PRIu64 "\n", status);
  }
  state.rpcControlLatency = latency;
  return VREK_SUCCESS;
}

Status setPollingTime(Router& router, PerfInfraState& state, DaxelDeviceKey key, uint32_t time) {
  API_VERBOSE("set power settings rpc polling time %u\n", time);
  if (const Status status = router.runHook(Hook::SetOptimizedIpcPolling, {.key = key, .value = time})) {
    return API_FAIL(status, "Failed to set optimized ipc polling %" PRIu64 "\n", status);
  }
  if (const Status status = router.setRpcPollingTime(key, time)) {
    return API_FAIL(status, "Failed to set rpc polling latency %" PRIu64 "\n", status);
  }
  state.rpcPollingTime = time;
  return VREK_SUCCESS;
}

Status setAdaptivePollingTime(Router& router, DaxelDeviceKey key, uint32_t time) {
  API_VERBOSE("set power settings adaptive polling time %u\n", time);
  const Status status = router.runHook(Hook::SetAdaptivePollingTime, {.key = key, .value = time});
  if (status) API_ERROR("Failed to set adaptive polling time %" PRIu64 "\n", status);
  return status;
}

Status takeOption(Router& router, PerfInfraState& state, DaxelDeviceKey key, PowerVotes& votes,
                  const PowerConfig& config) {
  switch (config.option) {
    case VREK_DAXEL_POWER_RPC_CONTROL_LATENCY:
      return setControlLatency(router, state, key, config.rpcControlLatency);
    case VREK_DAXEL_POWER_RPC_POLLING_TIME:
      return setPollingTime(router, state, key, config.rpcPollingTime);
    case VREK_DAXEL_POWER_ADAPTIVE_POLLING_TIME:
      return setAdaptivePollingTime(router, key, config.adaptivePollingTime);
    default:
      return votes.add(config);
  }
}

// `key` receives the core that the id is for.
Status sendPowerConfig(Bundle& bundle, uint32_t id, const PowerConfig* const* configs, DaxelDeviceKey& key) {
  const auto state = bundle.perfInfra.lock();
  PowerConfigRegistration* registration = state->getPowerDeviceInstance(id);
  if (!registration) return API_FAIL(kInvalidInput, "Device and Core not registered for power config id %u\n", id);
  if (!configs) return API_FAIL(kInvalidInput, "Invalid power setting config\n");
  key = registration->key;

  PowerVotes votes(id, supportedFeaturesOf(bundle, registration->coreType)[Feature::Arch], registration->accepted);
  for (const PowerConfig* config : entriesOf(configs)) {
    if (const Status status = takeOption(*bundle.router, *state, key, votes, *config)) return status;
  }
  const std::vector<PowerRequest> requests = votes.requests();
  const Status status = requests.empty() ? VREK_SUCCESS : bundle.router->setPowerConfig(key, requests);
  if (status) API_ERROR("Failed to set power settings\n");
  return status;
}

// Every entry is checked before any is taken, so that a refusal changes nothing.
Status sendMemoryConfig(Bundle& bundle, DaxelDeviceKey key, const MemoryConfig* const* configs) {
  if (!configs) return API_FAIL(kInvalidInput, "Invalid memory setting config\n");
  if (const Status status = checkCoreExists(bundle, key)) return status;
  std::vector<MemoryConfig> requests;
  for (const MemoryConfig* config : entriesOf(configs)) {
    if (config->option != VREK_DAXEL_MEMORY_GROW_SIZE) {
      return API_FAIL(VREK_DAXEL_PERF_ERROR_UNSUPPORTED_CONFIG, "Unsupported perf infra memory config option\n");
    }
    API_VERBOSE("set memory settings memory grow size %u\n", config->growSize);
    requests.push_back(*config);
  }
  const auto state = bundle.perfInfra.lock();
  if (!requests.empty()) state->memoryGrowSize = requests.back().growSize;
  const Status status = requests.empty() ? VREK_SUCCESS : bundle.router->setMemoryConfig(key, requests);
  if (status) API_ERROR("Failed to set memory settings\n");
  return status;
}

}  // namespace

Status perfInfraSetPowerConfig(Bundle& bundle, uint32_t id, const PowerConfig* const* configs) {
  if (const Status status = checkPerfSupported(bundle)) return status;
  if (bundle.powerConfigIds.checkPowerConfigId(id)) {
    return API_FAIL(kInvalidInput, "Power config id either NULL or invalid [%u]\n", id);
  }
  DaxelDeviceKey key = kNoDeviceKey;
  const Status status = sendPowerConfig(bundle, id, configs, key);
  return status ? handleSSR(bundle, status, key) : VREK_SUCCESS;
}

Status perfInfraSetMemoryConfig(Bundle& bundle, uint32_t deviceId, uint32_t coreId,
                                const MemoryConfig* const* configs) {
  if (const Status status = checkPerfSupported(bundle)) return status;
  const DaxelDeviceKey key = {deviceId, coreId};
  const Status status = sendMemoryConfig(bundle, key, configs);
  return status ? handleSSR(bundle, status, key) : VREK_SUCCESS;
}

}  // namespace vrek::daxel
