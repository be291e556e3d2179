/*
 * Starts the API layer's bundle on demand and takes it down at exit. `initialize` builds it in a
 * local pointer and publishes it only after the start-up steps have succeeded, so `getBundle`
 * gives either null or a started bundle. `cleanup` first takes the bundle out of the provider,
 * then shuts its parts down in order. One mutex covers both, and a later `initialize` builds a new
 * bundle.
 */
#include "backend/provider/provider.h"

#include <cstdlib>

#include "backend/router/router.h"
#include "backend/router/supported_features.h"
#include "sim/immortal.h"

namespace vrek::daxel {
namespace {

Status initRouter(Router& router) {
  API_VERBOSE("Daxel: Initializing the router\n");
  // A non-zero result is a failure, and the first one stops the chain before the steps after it
  // run.
  if (router.runHook(Hook::SetSsrHandler) || router.runHook(Hook::OnProviderInit) ||
      router.initSupportDevicePlatformInfo()) {
    return API_FAIL(VREK_BACKEND_ERROR_CANNOT_INITIALIZE, "Failed to init router\n");
  }
  return VREK_SUCCESS;
}

Status startUp(Bundle& bundle) {
  if (const Status status = initRouter(*bundle.router)) return status;
  if (const Status status = startupOnLoad(bundle.supportedFeatures)) return status;
  if (const Status status = Router::clearOpPackageMaps()) return status;
  return bundle.graphEnvs.openDefaultGraphEnv();
}

void cleanUpAtExit() {
  DaxelProvider& provider = DaxelProvider::getInstance();
  // Set before `cleanup`, which empties the provider: after it `getBundle` would give null.
  if (const auto bundle = provider.getBundle()) bundle->isExitCalled = true;
  provider.cleanup();
}

}  // namespace

DaxelProvider& DaxelProvider::getInstance() { return sim::immortal<DaxelProvider>(); }

Status DaxelProvider::initialize(FinalCleanupFn finalCleanup) { return initialize(finalCleanup, nullptr); }

Status DaxelProvider::initialize(FinalCleanupFn finalCleanup, std::unique_ptr<Router> router) {
  const std::lock_guard lock(mutex_);
  // Stored even when the bundle already exists; a null argument keeps the callback given earlier.
  if (finalCleanup) finalCleanup_ = finalCleanup;
  if (getBundle()) return VREK_SUCCESS;

  if (!router) {
    API_VERBOSE("Creating default router\n");
    router = createDefaultRouter();
  }
  auto bundle = std::make_shared<Bundle>(std::move(router));
  if (const Status status = startUp(*bundle)) return status;
  bundle_.exchange(std::move(bundle));

  // Registered only now, so that it runs before the destructors of the statics that starting up has made.
  [[maybe_unused]] static const int registered = std::atexit(cleanUpAtExit);
  return VREK_SUCCESS;
}

void DaxelProvider::cleanup() {
  const std::lock_guard lock(mutex_);
  const std::shared_ptr<Bundle> bundle = bundle_.exchange(nullptr);
  if (!bundle) return;

  // At exit the client's log callback may rely on objects that are gone.
  bundle->logger.makeCurrent(0);
  API_VERBOSE("Cleaning up DaxelProvider\n");
  Router& router = *bundle->router;
  if (router.runHook(Hook::CleanupAsyncThreads)) API_WARNING("Async thread cleanup failed\n");
  if (router.runHook(Hook::CleanupScheduler)) API_WARNING("Scheduler cleanup failed\n");
  if (finalCleanup_) finalCleanup_(*bundle);
  // An id that is held three times is closed three times, once for each use.
  for (const uint32_t envId : bundle->hostEnvUses.exchange({})) bundle->graphEnvs.closeGraphEnv(envId);
  bundle->graphEnvs.closeDefaultGraphEnv();
  router.runHook(Hook::TryUnloadPrepare);
}

}  // namespace vrek::daxel
