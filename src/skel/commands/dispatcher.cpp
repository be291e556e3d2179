#include "skel/commands/dispatcher.h"

#include <algorithm>

#include "backend/provider/provider.h"
#include "backend/router/router.h"
#include "skel/commands/handlers.h"

namespace vrek::daxel::skel {
namespace {

constexpr char kUnnamed[] = "unknown";

struct Route {
  FlatDataType_t id;
  const char* logName;
  Handler handler;
  const char* failure = nullptr;  // logged beside the handler's own line
};

#define NAMED(command) FLAT_DATA_TYPE_##command, "FlatDataType_t::FLAT_DATA_TYPE_" #command
#define UNNAMED(command) FLAT_DATA_TYPE_##command, kUnnamed

constexpr Route kRoutes[] = {
    {NAMED(CONTEXT_FREE), contextFree},
    {NAMED(CONTEXT_SET_CONFIG), contextSetConfig},
    {NAMED(GRAPH_SET_CONFIG), graphSetConfig},
    {NAMED(OPPACKAGE_REGISTER), registerOpPackageCommand},
    {NAMED(OPPACKAGE_DEREGISTER), deregisterOpPackages},
    {NAMED(LOAD_CONTEXT), handleLoadContext},
    {NAMED(CONTEXT_BIN), contextFromBin},
    {NAMED(LOG_LEVEL), setSkelLogLevel},
    {NAMED(PERF_SETTING), setPerfSettings},
    {NAMED(DESTROY_PERF_CONTEXT), destroyPerfSettings},
    {NAMED(PROPERTY_OP_NUMS), queryOpCount},
    {NAMED(PROPERTY_OP_INFO), queryOpInfo},
    {NAMED(DSP_ARCH_INFO), queryVtcmInfo, "Failed to get DAXEL info"},
    {NAMED(DAXEL_TERMINATE_POLLING), terminatePolling},
    {NAMED(DAXEL_ASYNC_EXECUTE_SETUP), asyncExecuteSetup},
    {NAMED(DAXEL_TERMINATE_ASYNC_EXECUTE_SETUP), terminateAsyncExecuteSetup},
    {NAMED(GRAPH_ABORT), graphAbort, "Failed to Abort graph"},
    {NAMED(GRAPH_ABORT_ASYNC), graphAbortAsync, "Failed to Abort Async graph"},
    {NAMED(GRAPH_ABORT_ASYNC_SSR), graphAbortAsyncSsr, "Failed to Abort Async graph (SSR)"},
    {NAMED(RUN_DEFERRED_COMPILES), runDeferredCompiles, "Failed to run deferred compiles"},
    {NAMED(BUILDID), queryBuildId},
    {NAMED(SKEL_LOAD_STATUS), queryLoadStatus},
    {NAMED(CONTEXT_CREATE_ABORT), contextCreateAbort, "Failed to abort context create"},
    {NAMED(GET_DSP_MEM_USAGE), queryMemoryUsage},
    {NAMED(START_MEMVEX_MARKER), startMemvexMarker},
    {NAMED(END_MEMVEX_MARKER), endMemvexMarker},
    {NAMED(GET_PHYSICAL_ADDRESS_FROM_FD), queryPhysicalAddress},
    {UNNAMED(APPLY_PATCH), graphApplyPatch, "Failed to Apply patch"},
    {UNNAMED(MC_QUEUE_IMPORT), importMultiCoreQueue},
    {UNNAMED(PING), ping},
    {NAMED(CHECK_ABORT_STATUS), checkAbortStatus},
    {UNNAMED(MC_QUEUE_CLOSE), closeMultiCoreQueue},
    {NAMED(CREATE_ENV), createGraphEnvCommand},
    {NAMED(DESTROY_ENV), destroyGraphEnvCommand},
    {NAMED(QUERY_PREEMPTION), queryPreemption},
    {NAMED(AUX_GRAPH_DESERIALIZE), auxGraphDeserialize, "Failed to deserialize graph for binary section update"},
    {NAMED(AUX_GRAPH_EXECUTE), auxGraphExecute, "Failed to execute auxiliary graph"},
    {UNNAMED(EXTENSION_LOAD), loadExtension},
    {UNNAMED(RESERVED_58), notSupported},
    {UNNAMED(EXTENSION_DMA_HANDLES), extensionDmaHandles},
    {NAMED(DAXEL_OBJECT_CACHE_BUNDLE), notSupported},
    {NAMED(DAXEL_REMOVE_DEVICE_CACHE), removeDeviceCache},
    {UNNAMED(RESERVED_62), notSupported},
    {NAMED(QUERY_L2TCM_SIZE), queryL2TcmSize},
};

#undef NAMED
#undef UNNAMED

Status exitWith(const char* logName, Status status) {
  API_VERBOSE("RPC %s exits with %d\n", logName, lowWord(status));
  return status;
}

Status dispatch(Command& command) {
  const uint32_t id = getCommandId(command.request);
  const Route* route = std::ranges::find(kRoutes, id, &Route::id);
  if (route == std::end(kRoutes)) {
    API_WARNING("RPC cmd unsupported: %u\n", id);
    return exitWith(kUnnamed, VREK_COMMON_ERROR_NOT_SUPPORTED);
  }
  const Status status = runHandler(route->handler, command);
  if (status && route->failure) API_ERROR("%s\n", route->failure);
  return exitWith(route->logName, status);
}

}  // namespace

Status TransportDspCallBack(uint64_t remoteHandle, const CommandAreas& areas) {
  DaxelProvider& provider = DaxelProvider::getInstance();
  provider.initialize();
  const std::shared_ptr<Bundle> bundle = provider.getBundle();
  if (!bundle) return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Provider initialization failed on skel\n");

  invalidateOrWarn(areas.request, "inputsConst");
  invalidateOrWarn(areas.inouts, "inouts");
  API_DEBUG("TransportDspCallBack inout (%zu B) input (%zu B) output (%zu B)\n", areas.inouts.size(),
            areas.request.size(), areas.outputs.size());
  if (areas.request.size() < kMessageHeaderSize) {
    API_ERROR("Failed to properly decode RPC header\n");
    return exitWith(kUnnamed, VREK_COMMON_ERROR_INVALID_ARGUMENT);
  }
  Command command(*bundle, areas, remoteHandle);
  return dispatch(command);
}

}  // namespace vrek::daxel::skel
