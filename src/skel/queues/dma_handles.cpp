#include "skel/queues/dma_handles.h"

#include "skel/execute/vtcm_release.h"
#include "skel/queues/polling.h"

namespace vrek::daxel::skel {
namespace {

struct DmaHandlesRequest {
  uint64_t reserved0;
  ExecuteAreas areas;
  uint64_t handOffFlag;  // the polling thread is to take the next executions
  int32_t priority;
  uint32_t reserved1;
};
static_assert(sizeof(DmaHandlesRequest) == 72);

Area narrowed(Area area) { return areaAt(area.address, area.size); }

}  // namespace

Status transportExecuteDmaHandleCallback(Bytes words) {
  ExecuteCall call{.releaseOutside = true, .handoverName = "Trigger 4 (Sarvo)"};
  invalidateOrWarn(words, "handle");
  const auto request = loadAt<DmaHandlesRequest>(words, 0);
  if (!request) return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Execute request is too short\n");
  call.areas = {narrowed(request->areas.inputs), narrowed(request->areas.inouts), narrowed(request->areas.outputs)};
  const auto polling = findPollingContext(request->priority);
  if (polling) call.handover = &polling->handover;

  const ExecuteResult result = graphExecuteCall(call);
  if (result.graph && !settleVtcm(result, " in transportExecuteDmaHandleCallback")) return kTransportFailure;

  if (request->handOffFlag && !(polling && polling->handOff())) {
    return API_FAIL(kTransportFailure, "Unable to find polling context\n");
  }
  return result.status;
}

}  // namespace vrek::daxel::skel
