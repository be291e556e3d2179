#include "backend/power/power_settings.h"

#include <cstring>
#include <vector>

#include "platform/api_log.h"
#include "platform/power.h"
#include "platform/unaligned.h"
#include "sim/memory.h"
#include "sim/optional.h"
#include "sim/power.h"

namespace vrek::daxel {
namespace {

Status toStatus(int platformResult) { return platformResult == 0 ? VREK_SUCCESS : VREK_DAXEL_PERF_ERROR_FAILED; }

void* processClient() {
  static char client;
  return &client;
}

template <typename Settings>
Status vote(void* client, uint32_t type, const Settings& settings) {
  LIRPA_power_request_t request = {.type = type};
  static_assert(sizeof settings <= sizeof request.settings);
  std::memcpy(request.settings.data(), &settings, sizeof settings);
  return toStatus(LIRPA_power_set(client, &request));
}

// The platform wants the target corner first.
std::array<uint32_t, 4> cengSettings(const VrekDaxelPerf_Ceng_t& ceng) {
  return {ceng.corners.target, ceng.corners.min, ceng.corners.max, ceng.perfMode};
}

Status apply(const PowerRequest& request) {
  void* client = powerClientOf(request.powerConfigId);
  const VrekDaxelPerf_PowerConfig_t& config = request.config;
  switch (config.option) {
    case VREK_DAXEL_POWER_DCVS_V3:
      return vote(client, LIRPA_POWER_DCVS_V3, config.dcvsV3);
    case VREK_DAXEL_POWER_DCVS_V3_EXP:
      return vote(client, LIRPA_POWER_DCVS_V3_EXP, config.dcvsV3Exp);
    case VREK_DAXEL_POWER_DULMAR_V2:
      return vote(client, LIRPA_POWER_DULMAR_V2, config.dulmarV2);
    case VREK_DAXEL_POWER_DDR_PERF_MODE:
      return vote(client, LIRPA_POWER_DDR_PERF_MODE, config.ddrPerfMode);
    case VREK_DAXEL_POWER_CENG:
      return vote(client, LIRPA_POWER_CENG, cengSettings(config.ceng));
    case VREK_DAXEL_POWER_CENG_EXP:
      return vote(client, LIRPA_POWER_CENG_EXP, cengSettings(config.ceng));
    case VREK_DAXEL_POWER_DULMAR_TIMEOUT:
      return toStatus(kivra::configureDulmarTimeoutInterval(config.dulmarTimeoutUs));
    case VREK_DAXEL_POWER_RPC_CONTROL_LATENCY:
      return setRpcControlLatency(config.rpcControlLatency);
    case VREK_DAXEL_POWER_RPC_POLLING_TIME:
      return setRpcPollingTime(config.rpcPollingTime);
    default:
      return API_FAIL(VREK_DAXEL_PERF_ERROR_UNSUPPORTED_CONFIG, "Unsupported perf infra power config option\n");
  }
}

Status refuseShortRequest() { return API_FAIL(VREK_DAXEL_PERF_ERROR_INVALID_INPUT, "Perf request is too short\n"); }

template <typename Record>
Status applyRecords(const HostWords& payload, uint32_t count, Status (*setter)(std::span<const Record>)) {
  constexpr uint64_t kFirst = sizeof(PerfSettingsHeader);
  if (count > (payload.size() - kFirst) / sizeof(Record)) return refuseShortRequest();
  std::vector<Record> records(count);
  BinaryBuffer cursor = payload.cursorAt(kFirst);
  for (Record& record : records) {
    if (!readFields(cursor, verbatim(record))) return refuseShortRequest();
  }
  return setter(records);
}

}  // namespace

// Never null, and never the address of an object, which is what other voters use.
void* powerClientOf(uint32_t powerConfigId) { return reinterpret_cast<void*>(~uintptr_t{powerConfigId}); }

Status setPerfInfraPowerConfig(std::span<const PowerRequest> requests) {
  for (const PowerRequest& request : requests) {
    if (const Status status = apply(request)) return status;
  }
  return VREK_SUCCESS;
}

Status setPerfInfraMemoryConfig(std::span<const VrekDaxelPerf_MemoryConfig_t> requests) {
  for (const VrekDaxelPerf_MemoryConfig_t& request : requests) {
    if (request.option != VREK_DAXEL_MEMORY_GROW_SIZE) {
      return API_FAIL(VREK_DAXEL_PERF_ERROR_UNSUPPORTED_CONFIG, "Unsupported perf infra memory config option\n");
    }
    if (const Status status = toStatus(LIRPA_mem_set_grow_size(request.growSize, UINT64_MAX))) return status;
  }
  return VREK_SUCCESS;
}

Status setRpcControlLatency(uint32_t latency) {
  return vote(processClient(), LIRPA_POWER_RPC_CONTROL_LATENCY, latency);
}

Status setRpcPollingTime(uint32_t time) { return vote(processClient(), LIRPA_POWER_RPC_POLLING_TIME, time); }

Status destroyPerfPowerConfig(uint32_t powerConfigId) {
  if (!PLATFORM_OFFERS(LIRPA_power_destroy_client)) return VREK_SUCCESS;
  return toStatus(LIRPA_power_destroy_client(powerClientOf(powerConfigId)));
}

Status applyHostPerfSettings(const HostWords& payload) {
  PerfSettingsHeader header;
  if (payload.read(0, header) != ReadOutcome::Read) return refuseShortRequest();
  switch (static_cast<PerfSettingsType>(header.type)) {
    case PerfSettingsType::Power:
      return applyRecords(payload, header.count, setPerfInfraPowerConfig);
    case PerfSettingsType::Memory:
      return applyRecords(payload, header.count, setPerfInfraMemoryConfig);
  }
  return API_FAIL(VREK_DAXEL_PERF_ERROR_FAILED, "Unknown perf settings type %u\n", header.type);
}

Status destroyHostPerfContext(const HostWords& payload) {
  uint32_t powerConfigId = 0;
  if (payload.read(0, packed(powerConfigId)) != ReadOutcome::Read) return refuseShortRequest();
  return destroyPerfPowerConfig(powerConfigId);
}

}  // namespace vrek::daxel
