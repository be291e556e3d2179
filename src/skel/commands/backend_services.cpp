// The commands that hand a few fields on to a service of the backend: op packages, logging, power and environments.
#include "backend/power/power_settings.h"
#include "backend/router/router.h"
#include "skel/commands/handlers.h"

namespace vrek::daxel::skel {
namespace {

Status refuseShortRequest() { return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Request is too short\n"); }

bool takeHostUse(Bundle& bundle, uint32_t envId) { return !bundle.hostEnvUses.lock()->extract(envId).empty(); }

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

Status setPerfSettings(Command& command) { return applyHostPerfSettings(command.payload()); }

Status destroyPerfSettings(Command& command) { return destroyHostPerfContext(command.payload()); }

// A priority of 32 bits, packed behind the header.
std::optional<uint32_t> readPackedPriority(const Command& command) {
  uint32_t priority = 0;
  if (command.payload().read(0, packed(priority)) != ReadOutcome::Read) return std::nullopt;
  return priority;
}

Status createGraphEnvCommand(Command& command) {
  const auto priority = readPackedPriority(command);
  if (!priority) return refuseShortRequest();
  const auto [status, envId] = command.bundle.graphEnvs.addToGraphEnv({.priority = *priority});
  if (status) {
    return API_FAIL(VREK_COMMON_ERROR_GENERAL, "[MC_ENV][DSP][CREATE][FAIL] priority=%u err=%d\n", *priority,
                    lowWord(status));
  }
  command.bundle.hostEnvUses.lock()->insert(envId);
  return VREK_SUCCESS;
}

Status destroyGraphEnvCommand(Command& command) {
  const auto priority = readPackedPriority(command);
  if (!priority) return refuseShortRequest();
  const uint32_t envId = command.bundle.graphEnvs.findEnvForPriority(*priority);
  // A priority of the normal class, named or not, was joined to the default environment by its create, and the
  // destroy gives up that use. Without such a use there is nothing of the host's to destroy there.
  if (envId == GraphEnvRegistry::kDefaultEnvId && !takeHostUse(command.bundle, envId)) {
    return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "[MC_ENV][ZAZ][DESTROY][MISS] priority=%u graphEnvId=0\n",
                    *priority);
  }
  if (envId == GraphEnvRegistry::kDefaultEnvId || takeHostUse(command.bundle, envId))
    command.bundle.graphEnvs.closeGraphEnv(envId);
  return VREK_SUCCESS;
}

// Ending the polling gives up the host's uses of the default environment. Graphs that still use it keep it open, and
// the last of them closes it.
void giveUpHostUsesOfDefaultEnv(Bundle& bundle) {
  constexpr uint32_t kDefault = GraphEnvRegistry::kDefaultEnvId;
  while (takeHostUse(bundle, kDefault)) bundle.graphEnvs.closeGraphEnv(kDefault);
  bundle.graphEnvs.closeDefaultGraphEnv();
}

}  // namespace vrek::daxel::skel
