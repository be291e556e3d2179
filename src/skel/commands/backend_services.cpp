// The commands that hand a few fields on to a service of the backend: op packages, logging, power and environments.
#include <set>

#include "backend/power/power_settings.h"
#include "backend/router/router.h"
#include "skel/commands/handlers.h"

namespace vrek::daxel::skel {
namespace {

Status refuseShortRequest() { return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Request is too short\n"); }

// The uses of environments that the host has asked for, by id. It can give up these, and none of a graph's.
Guarded<std::multiset<uint32_t>>& hostEnvironmentUses() {
  static Guarded<std::multiset<uint32_t>> uses;
  return uses;
}

bool takeHostUse(uint32_t envId) {
  const auto uses = hostEnvironmentUses().lock();
  return !uses->extract(envId).empty();
}

}  // namespace

Status registerOpPackageCommand(Command& command) {
  std::string path;
  std::string interfaceProvider;
  if (!command.read(path, interfaceProvider) || path.empty()) {
    return API_FAIL(VREK_BACKEND_ERROR_INVALID_ARGUMENT, "null package path or interface provider passed\n");
  }
  Bundle& bundle = command.bundle;
  if (const Status status =
          bundle.router->logRegisterOpPackage(path.c_str(), interfaceProvider.c_str(), *bundle.opValidators)) {
    return API_FAIL(status, "VrekBackend_registerOpPackage failure\n");
  }
  API_VERBOSE("DAXEL Register OpPackage complete\n");
  return VREK_SUCCESS;
}

Status deregisterOpPackages(Command& command) {
  command.bundle.router->unloadOpPackages(*command.bundle.opValidators);
  return VREK_SUCCESS;
}

Status setSkelLogLevel(Command& command) {
  uint32_t level = 0;
  uint64_t logHandle = 0;
  if (!command.read(level, logHandle)) return refuseShortRequest();
  API_VERBOSE("Setting skel side log for handle %" PRIx64 "\n", logHandle);
  setCurrentLogLevel(level);
  Router& router = *command.bundle.router;
  const uint64_t env = command.bundle.graphEnvs.getDefaultRemoteHandle();
  if (const Status status = router.setLogLevel(static_cast<int32_t>(level), env)) return status;
  return router.opPackageLogSetLevel(level);
}

Status setPerfSettings(Command& command) { return applyPerfSettings(command.payload()); }

Status destroyPerfSettings(Command& command) { return destroyPerfContext(command.payload()); }

Status createGraphEnvCommand(Command& command) {
  const auto priority = loadAt<uint32_t>(command.payload(), 0);
  if (!priority) return refuseShortRequest();
  const auto [status, envId] = command.bundle.graphEnvs.addToGraphEnv({.priority = *priority});
  if (status) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "[MC_ENV][DSP][CREATE][FAIL] priority=%u err=%d\n", *priority,
                    lowWord(status));
  }
  hostEnvironmentUses().lock()->insert(envId);
  return VREK_SUCCESS;
}

Status destroyGraphEnvCommand(Command& command) {
  const auto priority = loadAt<uint32_t>(command.payload(), 0);
  if (!priority) return refuseShortRequest();
  const uint32_t envId = command.bundle.graphEnvs.findEnvForPriority(*priority);
  if (envId == GraphEnvRegistry::kDefaultEnvId) {
    return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "[MC_ENV][ZAZ][DESTROY][MISS] priority=%u graphEnvId=0\n",
                    *priority);
  }
  if (takeHostUse(envId)) command.bundle.graphEnvs.closeGraphEnv(envId);
  return VREK_SUCCESS;
}

// The host has no other way to give up its uses of the default environment than to end the polling. Graphs that still
// use it keep it open, and the last of them closes it.
void giveUpHostUsesOfDefaultEnv(GraphEnvRegistry& environments) {
  while (takeHostUse(GraphEnvRegistry::kDefaultEnvId)) environments.closeGraphEnv(GraphEnvRegistry::kDefaultEnvId);
  environments.closeDefaultGraphEnv();
}

}  // namespace vrek::daxel::skel
