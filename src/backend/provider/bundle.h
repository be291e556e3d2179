// All the state of the API layer. The provider builds the one bundle of the process, and every operation is handed it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>

#include "backend/handles/log_handles.h"
#include "backend/objects/device_key_registry.h"
#include "backend/objects/registries.h"
#include "backend/objects/signal.h"
#include "backend/power/power_configs.h"
#include "backend/provider/backend_lifecycle.h"
#include "backend/provider/pd_manager.h"
#include "backend/router/graph_env_registry.h"

namespace vrek::daxel {

class OpValidatorRegistry;
class Router;

using SignalRegistry = HandleMap<DaxelSignal>;

// Members are destroyed from the last to the first: the signals' threads end first, and the op packages' libraries,
// which the router holds, go last.
struct Bundle {
  explicit Bundle(std::unique_ptr<Router> platformRouter);
  ~Bundle();

  const std::unique_ptr<Router> router;
  const std::unique_ptr<OpValidatorRegistry> opValidators;
  LoggerSetupTask logger;
  // By core type. Filled during initialization and only read afterwards.
  std::map<uint32_t, FeatureTable> supportedFeatures;
  GraphEnvRegistry graphEnvs;
  // The uses of environments that the host has asked for through the transport, by id. It can give up these, and none
  // of a graph's; those it has not given up are closed with the bundle.
  Guarded<std::multiset<uint32_t>> hostEnvUses;
  PdManager pdManager;
  PowerConfigIdRegistry powerConfigIds;
  Guarded<PerfInfraState> perfInfra;

  BackendLifecycleManager backends;
  DeviceRegistry devices;
  DeviceKeyRegistry deviceKeys;
  ContextRegistry contexts;
  DaxelGraphRegistry graphs;
  std::atomic<uint32_t> nextTensorId = 1;

  std::atomic<bool> isExitCalled = false;
  // A subsystem restart is being handled. It changes under the mutex, and the condition tells when it has ended.
  std::atomic<bool> ssrInProgress = false;
  ApiMutex ssrMutex;
  DspCondVar ssrEnded;

  SignalRegistry signals;
};

}  // namespace vrek::daxel
