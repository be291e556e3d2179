// An API call on one graph. It finds the graph with its context and device, and once it has entered, keeps the context
// and the backend from being freed until it ends.
//
// The context's handle may have been reused between the lookup and the entry. The graph is invalid in that case, so a
// call checks that after it has entered.
#pragma once

#include <optional>

#include "backend/devices/features.h"
#include "backend/provider/bundle.h"
#include "backend/router/graph_options.h"
#include "backend/router/router.h"

namespace vrek::daxel {

// Once entered, keeps a context and its backend from being freed.
class ContextUse {
 public:
  Status enter(Bundle& bundle, DaxelContext& context, Status withoutBackend = VREK_GRAPH_ERROR_INVALID_HANDLE);

 private:
  UseGate::Use use_;
  std::optional<BackendCall> backendCall_;
};

class GraphCall {
 public:
  GraphCall(Bundle& owner, uint32_t graphHandle);

  // Refuses a graph or a context that does not exist, in words that end with "Unable to <action>".
  Status checkFound(const char* action, Status withoutContext = VREK_GRAPH_ERROR_INVALID_ARGUMENT) const;
  // The same, for the calls that concern executions.
  Status checkExists() const;

  Status enter(Status withoutBackend = VREK_GRAPH_ERROR_INVALID_HANDLE) {
    return use_.enter(bundle, *context, withoutBackend);
  }

  Status checkGraphValid() const;
  Status checkDeviceFound(Status withoutDevice = VREK_GRAPH_ERROR_INVALID_HANDLE) const;

  Router& router() const { return *bundle.router; }
  // The environment that the graph is in now.
  velkor_nn_env_t env() const { return bundle.graphEnvs.getRemoteHandle(graph->getGraphEnvId()); }
  GraphSite site() const { return {router(), *graph, context.get(), device.get(), env()}; }
  const FeatureTable& supportedFeatures() const { return supportedFeaturesOf(bundle, *device); }
  // Runs a step of the platform on this graph.
  Status runHook(Hook hook, uint64_t value = 0) const;

  // Lets the restart handler see a failure of the platform, and answers what it makes of it.
  Status recoverFrom(Status failure) const;

  Bundle& bundle;
  const uint32_t handle;
  // Each is null when it, or one before it, does not exist.
  const std::shared_ptr<DaxelGraph> graph;
  const std::shared_ptr<DaxelContext> context;
  const std::shared_ptr<DaxelDevice> device;

 private:
  ContextUse use_;
};

}  // namespace vrek::daxel
