#include "backend/api/teardown.h"

#include "backend/contexts/context_teardown.h"
#include "backend/devices/devices.h"
#include "backend/devices/signals.h"
#include "backend/devices/ssr.h"
#include "backend/profile/profile.h"
#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

// Signals end first: their workers may be busy with a context.
void destroySignalsAndProfiles(Bundle& bundle, uint32_t backendHandle) {
  for (const auto& [handle, signal] : bundle.signals.snapshot()) {
    if (signal->backendHandle == backendHandle) signalFree(bundle, handle, /*force=*/true);
  }
  for (const auto& profile : getAllProfiles()) {
    if (profile->backendHandle == backendHandle) freeDaxelProfile(profile.get());
  }
}

}  // namespace

Status backendFree(Bundle& bundle, uint32_t backendHandle) {
  if (const Status status = bundle.backends.waitForApiCalls(backendHandle, bundle.isExitCalled)) return status;
  const DaxelBackend::Members members = bundle.backends.findBackend(backendHandle)->members.copy();

  destroySignalsAndProfiles(bundle, backendHandle);
  bundle.router->runHook(Hook::CleanupContexts);
  for (const uint32_t context : members.contextHandles) destroyContext(bundle, context);
  for (const auto& [device, madeByDefault] : members.devices) {
    if (madeByDefault) deviceFree(bundle, device, discardContext, bundle.isExitCalled);
  }
  bundle.deviceKeys.removeBackend(backendHandle);
  if (const Status status = bundle.router->runHook(Hook::DeregisterOpPackages)) handleSSR(bundle, status, kNoDeviceKey);
  bundle.backends.removeBackend(backendHandle);
  if (bundle.backends.getAllBackends().empty()) bundle.router->releaseLogLevel();

  // Packages belong to the process. They stay while a graph, which may be the host's, could be using their ops.
  if (!bundle.backends.getAllBackends().empty() || bundle.graphs.size() != 0) return VREK_SUCCESS;
  return bundle.router->unloadOpPackages(*bundle.opValidators);
}

void finalCleanup(Bundle& bundle) {
  for (const auto& [handle, backend] : bundle.backends.getAllBackends()) backendFree(bundle, handle);
  for (const auto& [handle, device] : bundle.devices.snapshot())
    deviceFree(bundle, handle, discardContext, /*finalCleanup=*/true);
  for (const auto& [id, registration] : bundle.perfInfra.copy().registrations) {
    bundle.router->destroyPowerConfigId(registration.key, id);
  }
}

}  // namespace vrek::daxel
