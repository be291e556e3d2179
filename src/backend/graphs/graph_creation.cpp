#include "backend/graphs/graph_creation.h"

#include "backend/graph_config/composition_options.h"
#include "backend/graphs/graph_configs.h"
#include "backend/graphs/pending_graph.h"
#include "platform/files.h"

namespace vrek::daxel {
namespace {

using Settings = GraphDaxelSettings;

Status checkDuplicateName(const Bundle& bundle, const DaxelContext& context, const char* name) {
  return bundle.graphs.checkDuplicateGraphName(context.graphHandles.copy(), name);
}

Status loadPrepareSupport(Router& router) {
  const Status status = router.runHook(Hook::TryLoadPrepare);
  if (status == VREK_SUCCESS) return VREK_SUCCESS;
  const bool namesTheCause =
      status == VREK_COMMON_ERROR_INCOMPATIBLE_BINARIES || status == VREK_COMMON_ERROR_LOADING_BINARIES;
  return API_FAIL(namesTheCause ? status : VREK_BACKEND_ERROR_CANNOT_INITIALIZE,
                  "DAXEL Prepare backend loading failed. Aborting\n");
}

Status collectOptions(const GraphCall& call, const VrekGraph_Config_t** configs) {
  if (const Status status = applyGraphConfigs(call, configs))
    return API_FAIL(status, "Failed to apply Graph options\n");
  call.graph->settings.set(Settings::kMemoryAllocLimit, getSocMemoryAllocLimit(*call.device, call.supportedFeatures()));
  const Status status = applyAllGraphSettings(call.site());
  if (status) API_ERROR("Failed to apply graph settings\n");
  return status;
}

Status setUpGraph(const PendingGraph& pending, const VrekGraph_Config_t** configs, const GraphRecorder& recorder) {
  const GraphCall& call = pending.call;
  if (const Status status = pending.initFeatures()) return status;
  call.graph->setPriority(call.context->getPriority());

  const bool recording = recorder.name && !recorder.namesFilesOnly;
  call.graph->settings.set(Settings::kApiRecorder, recording);
  if (recorder.name && recorder.namesFilesOnly) {
    call.graph->ioInfoBasePath = std::string(recorder.name) + "_pid_" + std::to_string(osGetPid());
  }
  if (const Status status = recording ? VREK_SUCCESS : collectOptions(call, configs)) return status;

  if (const Status status = pending.createCoreGraph(recording ? recorder.name : nullptr)) {
    return API_FAIL(status, "VelkorNN Graph creation failed\n");
  }
  const Status status = setGraphOptionsPostGraphInit(call.site());
  if (status) API_ERROR("setGraphOptionsPostGraphInit failed with err %" PRIu64 "\n", status);
  return status;
}

Status mapToCoreGraph(const GraphCall& call) {
  const Status status = call.runHook(Hook::MapSubgraph, call.graph->graphId);
  if (status) API_ERROR("Failed to map VREK graph with VelkorNN graph\n");
  return status;
}

Status setUpSubgraph(const PendingGraph& pending, DaxelGraph& parent) {
  DaxelGraph& graph = *pending.call.graph;
  if (const Status status = pending.createCoreGraph()) return API_FAIL(status, "VelkorNN Graph creation failed\n");
  API_VERBOSE("Created subGraph %u with ID %u\n", graph.coreGraph, graph.handle);
  if (const Status status = pending.initFeatures()) return status;
  graph.setPriority(parent.getPriority());
  graph.parentHandle = parent.handle;

  if (parent.subgraphHandles.contains(graph.handle)) {
    return API_FAIL(VREK_GRAPH_ERROR_SUBGRAPH, "SubGraph ID %u has already been added to MainGraph %u\n", graph.handle,
                    parent.handle);
  }
  graph.settings.set(Settings::kIsSubgraph, true);
  if (const Status status = mapToCoreGraph(pending.call)) return status;
  parent.subgraphHandles.insert(graph.handle);
  return VREK_SUCCESS;
}

}  // namespace

Status checkCompositionSupported(const Bundle& bundle) {
  if (bundle.router->supports(Capability::GraphComposition)) return VREK_SUCCESS;
  return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "Graph composition is not supported on this platform\n");
}

Status graphCreate(Bundle& bundle, uint32_t contextHandle, const char* name, const VrekGraph_Config_t** configs,
                   Vrek_GraphHandle_t* graphHandle, const GraphRecorder& recorder) {
  if (const Status status = checkCompositionSupported(bundle)) return status;
  if (contextHandle == 0) return API_FAIL(VREK_GRAPH_ERROR_INVALID_HANDLE, "Invalid NULL context handle\n");
  if (!name) return API_FAIL(VREK_GRAPH_ERROR_INVALID_NAME, "Invalid NULL graph name\n");
  if (!graphHandle) return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT, "Invalid NULL graph handle\n");
  const auto context = bundle.contexts.get(contextHandle);
  if (!context) {
    return API_FAIL(VREK_GRAPH_ERROR_INVALID_ARGUMENT, "Invalid context handle 0x%x. Unable to create graph\n",
                    contextHandle);
  }

  ContextUse use;
  if (const Status status = use.enter(bundle, *context)) return status;
  if (const Status status = context->checkGraphAddAllowed()) {
    return API_FAIL(status, "Current context not support adding new graph\n");
  }
  if (const Status status = checkDuplicateName(bundle, *context, name))
    return API_FAIL(status, "Graph already exists\n");
  if (const Status status = loadPrepareSupport(*bundle.router)) return status;

  PendingGraph pending(bundle, *context, name);
  if (!pending.call.graph) return API_FAIL(VREK_GRAPH_ERROR_CREATE_FAILED, "Failed to create graph\n");
  if (const Status status = setUpGraph(pending, configs, recorder)) return status;
  *graphHandle = pending.keep();
  return VREK_SUCCESS;
}

Status graphCreateSubgraph(Bundle& bundle, uint32_t parentHandle, const char* name, Vrek_GraphHandle_t* graphHandle) {
  if (!bundle.router->supports(Capability::Subgraphs)) {
    return API_FAIL(VREK_COMMON_ERROR_NOT_SUPPORTED, "Subgraphs are not supported\n");
  }
  if (parentHandle == 0) return API_FAIL(VREK_GRAPH_ERROR_INVALID_HANDLE, "Invalid NULL parent graph handle\n");
  if (!graphHandle) return API_FAIL(VREK_GRAPH_ERROR_INVALID_HANDLE, "Invalid NULL sub graph handle\n");
  if (!name) return API_FAIL(VREK_GRAPH_ERROR_INVALID_NAME, "Invalid NULL graph name\n");

  GraphCall parent(bundle, parentHandle);
  if (const Status status = parent.checkFound("add node")) return status;
  if (const Status status = parent.enter()) return status;
  if (const Status status = parent.checkGraphValid()) return status;
  if (const Status status = parent.context->checkGraphAddAllowed()) {
    return API_FAIL(status, "Current context %u not support adding subgraphs\n", parent.context->handle);
  }
  if (const Status status = checkDuplicateName(bundle, *parent.context, name)) {
    return API_FAIL(status, "Subgraph %s already exists\n", name);
  }

  const GraphLock lock(*parent.graph);
  if (lock.refused()) return VREK_COMMON_ERROR_OPERATION_NOT_PERMITTED;
  if (const Status status = parent.graph->subgraphHandles.empty() ? mapToCoreGraph(parent) : VREK_SUCCESS)
    return status;
  PendingGraph pending(bundle, *parent.context, name);
  if (!pending.call.graph) return API_FAIL(VREK_GRAPH_ERROR_CREATE_FAILED, "Failed to create subgraph\n");
  if (const Status status = setUpSubgraph(pending, *parent.graph)) return status;
  *graphHandle = pending.keep();
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
