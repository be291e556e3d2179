#include "backend/graphs/pending_graph.h"

#include "backend/contexts/context_device.h"
#include "backend/contexts/context_teardown.h"
#include "backend/devices/features.h"

namespace vrek::daxel {
namespace {

uint32_t registerGraph(Bundle& bundle, const DaxelContext& context, std::string_view name) {
  const DaxelDeviceKey key = firstDeviceKey(context);
  const auto [handle, graph] = bundle.graphs.createGraph(name, context.getAsyncExecutionQueueDepth());
  if (!graph) return 0;
  graph->init(name, 0, context.handle, key, 0);
  graph->errorReportingLevel = context.errorReportingLevel;
  return handle;
}

}  // namespace

PendingGraph::PendingGraph(Bundle& bundle, DaxelContext& context, std::string_view name)
    : call(bundle, registerGraph(bundle, context, name)) {}

PendingGraph::~PendingGraph() {
  if (!kept_ && call.graph) freeGraph(call.bundle, *call.context, *call.graph);
}

Status PendingGraph::initFeatures() const {
  if (!call.device) {
    return API_FAIL(VREK_GRAPH_ERROR_CREATE_FAILED, "Failed to find device of context with context id: %u\n",
                    call.context->handle);
  }
  initGraphDaxelFeatures(call.bundle, *call.device, *call.graph);
  return VREK_SUCCESS;
}

Status PendingGraph::createCoreGraph(const char* recorderName) const {
  DaxelGraph& graph = *call.graph;
  const std::string name = graph.name();
  VelkorNNGraph* core = nullptr;
  const Status status = recorderName
                            ? call.router().graphApiRecorderCreate(name.c_str(), core, recorderName, call.env())
                            : call.router().graphCreate(name.c_str(), core, graph.initOptions, call.env());
  if (status) return status;
  if (core) graph.graphId = graph.coreGraph = Router::getCoreGraphId(core, call.env());
  return VREK_SUCCESS;
}

Vrek_GraphHandle_t PendingGraph::keep() {
  call.context->graphHandles.lock()->insert(call.handle);
  kept_ = true;
  return toHandle(call.handle);
}

}  // namespace vrek::daxel
