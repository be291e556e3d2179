#include "backend/api/teardown.h"

#include "backend/contexts/context_teardown.h"
#include "backend/devices/devices.h"
#include "backend/devices/signals.h"
#include "backend/devices/ssr.h"
#include "backend/profile/profile.h"
#include "backend/router/router.h"

namespace vrek::daxel {
namespace {

// Signals end first: their workers may be busy with a context. Each object found is freed as itself, since the client
// may free one meanwhile and another backend's take its handle. One that the client freed first is no failure.
void destroySignalsAndProfiles(Bundle& bundle, uint32_t backendHandle) {
  for (const auto& [handle, signal] : bundle.signals.snapshot()) {
    if (signal->backendHandle == backendHandle) freeSignal(bundle, *signal, /*force=*/true);
  }
  for (const auto& profile : getAllProfiles()) {
    if (profile->backendHandle == backendHandle) freeDaxelProfile(profile.get());
  }
}

// What a backend's free frees besides its signals and profiles: its contexts, and the devices made for them. Found
// once, and freed as the objects they are, since a context or a device may go meanwhile (a device with the last
// context on it, say) and another backend's take its handle.
struct Members {
  std::vector<std::shared_ptr<DaxelContext>> contexts;
  std::vector<std::shared_ptr<DaxelDevice>> defaultDevices;
};

// A context leaves the backend's list before its handle is given up, and a device too, so under the list's lock each
// handle in it still names the backend's own.
Members membersOf(const Bundle& bundle, const DaxelBackend& backend) {
  const auto members = backend.members.lock();
  Members found;
  for (const uint32_t handle : members->contextHandles) {
    if (auto context = bundle.contexts.get(handle)) found.contexts.push_back(std::move(context));
  }
  for (const auto& [handle, madeByDefault] : members->devices) {
    auto device = madeByDefault ? bundle.devices.get(handle) : nullptr;
    if (device) found.defaultDevices.push_back(std::move(device));
  }
  return found;
}

}  // namespace

Status backendFree(Bundle& bundle, uint32_t backendHandle) {
  if (const Status status = bundle.backends.waitForApiCalls(backendHandle, bundle.isExitCalled)) return status;
  const auto backend = bundle.backends.findBackend(backendHandle);
  const Members members = membersOf(bundle, *backend);

  destroySignalsAndProfiles(bundle, backendHandle);
  bundle.router->runHook(Hook::CleanupContexts);
  for (const auto& context : members.contexts) destroyContext(bundle, *context);
  // Most went with their last contexts; the free refuses those, whatever holds their handles now.
  for (const auto& device : members.defaultDevices) freeDevice(bundle, *device, discardContext, bundle.isExitCalled);
  bundle.deviceKeys.removeBackend(backendHandle);
  if (const Status status = bundle.router->runHook(Hook::DeregisterOpPackages)) handleSSR(bundle, status, kNoDeviceKey);
  if (!bundle.backends.removeBackend(*backend)) {
    return API_FAIL(VREK_BACKEND_ERROR_INVALID_HANDLE, "Backend 0x%x was freed twice\n", backendHandle);
  }
  if (bundle.backends.getAllBackends().empty()) bundle.router->releaseLogLevel();

  // Packages belong to the process. They stay while a graph, which may be the host's, could be using their ops.
  if (!bundle.backends.getAllBackends().empty() || bundle.graphs.size() != 0) return VREK_SUCCESS;
  return bundle.router->unloadOpPackages(*bundle.opValidators);
}

void finalCleanup(Bundle& bundle) {
  for (const auto& [handle, backend] : bundle.backends.getAllBackends()) backendFree(bundle, handle);
  for (const auto& [handle, device] : bundle.devices.snapshot())
    freeDevice(bundle, *device, discardContext, /*finalCleanup=*/true);
  for (const auto& [id, registration] : bundle.perfInfra.copy().registrations) {
    bundle.router->destroyPowerConfigId(registration.key, id);
  }
}

}  // namespace vrek::daxel
