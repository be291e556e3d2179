/*
 * Fills a table with four functions that create, set and destroy power configurations and set the
 * memory configuration of a core. Each of the four wraps its work in `runPerfEntry`, which fetches
 * the bundle, opens the log of the subject, runs the body and reports how it ended. The subject is
 * a core or a configuration id and supplies both the log and the opening message. The provider
 * must have been initialized before one of the four is called, while the table itself can be
 * fetched without it.
 */
#include "backend/api/perf_entries.h"

#include "backend/api/entry.h"
#include "backend/devices/power_config_ids.h"
#include "backend/perf/perf_configs.h"
#include "backend/provider/provider.h"

namespace vrek::daxel {
namespace {

// What a call is about, which decides the log that it writes to: a core, or a power configuration id.
struct Core {
  SubjectLog findLog(const Bundle& bundle) const {
    // A missing log is only worth a warning: the empty result still goes to `LogScope`, and the
    // call carries on.
    const SubjectLog log = findLogOfKey(bundle, {deviceId, coreId});
    if (!log) API_WARNING("Device handle not found, relevant logs may be sent to the default channel\n");
    return log;
  }
  void logStart(const char* name) const {
    API_INFO("%s started for deviceId: %u, coreId: %u\n", name, deviceId, coreId);
  }

  uint32_t deviceId;
  uint32_t coreId;
};

struct PowerConfigId {
  SubjectLog findLog(const Bundle& bundle) const {
    // The lock ends with this function, so it is no longer held when the body runs. An unknown id
    // gives no log here, and it is left to the body to judge the id.
    const auto state = bundle.perfInfra.lock();
    return state->registrations.contains(id) ? SubjectLog(state->registrations.at(id).logHandle) : std::nullopt;
  }
  void logStart(const char* name) const { API_INFO("%s started for powerConfigId: %u\n\n", name, id); }

  uint32_t id;
};

// The table came from a provider, so unlike `runEntry` this does not build one.
template <typename Subject, typename Body>
Status runPerfEntry(const char* name, const char* attempt, Subject subject, const Body& body) noexcept try {
  const std::shared_ptr<Bundle> bundle = DaxelProvider::getInstance().getBundle();
  if (!bundle) return API_FAIL(VREK_COMMON_ERROR_GENERAL, "%s - Provider initialization never called\n", name);
  // The scope must open before the first message about the subject and stay open until the return,
  // so that the body's messages fall within it.
  const LogScope log(bundle->logger, subject.findLog(*bundle));
  if (log.status()) return log.status();

  subject.logStart(name);
  // Any status other than zero is a failure. It is logged with the words of `attempt`, as in
  // "Failed to create powerConfigId".
  if (const Status status = body(*bundle)) {
    return API_FAIL(status, "Failed to %s with error 0x%" PRIx64 "\n", attempt, status);
  }
  API_INFO("%s done. status 0x0\n", name);
  return VREK_SUCCESS;
} catch (...) {
  // The handler belongs to the whole function, so the log scope and the bundle pointer are already
  // destroyed when it runs.
  return reportCaughtException(name);
}

Status daxelPerfInfrastructureCreatePowerConfigId(uint32_t deviceId, uint32_t coreId, uint32_t* id) {
  // There is no id yet to find a log by, so the core is the subject.
  return runPerfEntry(__func__, "create powerConfigId", Core{deviceId, coreId},
                      [&](Bundle& bundle) { return perfInfraCreatePowerConfigId(bundle, deviceId, coreId, id); });
}

Status daxelPerfInfrastructureDestroyPowerConfigId(uint32_t id) {
  return runPerfEntry(__func__, "destroy powerConfigId", PowerConfigId{id},
                      [&](Bundle& bundle) { return perfInfraDestroyPowerConfigId(bundle, id); });
}

Status daxelPerfInfrastructureSetPowerConfig(uint32_t id, const VrekDaxelPerf_PowerConfig_t** configs) {
  return runPerfEntry(__func__, "set powerConfig", PowerConfigId{id},
                      [&](Bundle& bundle) { return perfInfraSetPowerConfig(bundle, id, configs); });
}

Status daxelPerfInfrastructureSetMemoryConfig(uint32_t deviceId, uint32_t coreId,
                                              const VrekDaxelPerf_MemoryConfig_t** configs) {
  return runPerfEntry(__func__, "set memory config", Core{deviceId, coreId},
                      [&](Bundle& bundle) { return perfInfraSetMemoryConfig(bundle, deviceId, coreId, configs); });
}

}  // namespace

// Runs outside `runPerfEntry`, since it needs neither the bundle nor a subject.
Status vrekDaxelPerfInfrastructureGet(VrekDaxelPerf_Infrastructure_t* table) {
  API_INFO("%s started.\n", __func__);
  if (!table) return API_FAIL(VREK_DAXEL_PERF_ERROR_INVALID_INPUT, "Invalid perf infrastructure pointer\n");
  *table = {daxelPerfInfrastructureCreatePowerConfigId, daxelPerfInfrastructureDestroyPowerConfigId,
            daxelPerfInfrastructureSetPowerConfig, daxelPerfInfrastructureSetMemoryConfig};
  API_INFO("%s done. status 0x0\n", __func__);
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
