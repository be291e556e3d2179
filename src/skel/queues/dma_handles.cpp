#include "skel/queues/dma_handles.h"

#include "formats/wire/host_words.h"
#include "skel/execute/vtcm_release.h"
#include "skel/queues/polling.h"

namespace vrek::daxel::skel {
namespace {

// The words of method 7.
struct DmaHandlesRequest {
  ExecuteAreas areas;
  bool handOff = false;  // the polling thread is to take the next executions
  int32_t priority = 0;

  static bool fields(auto& wire, auto& self) {
    return wire(Unread{sizeof(uint64_t)}, self.areas, self.handOff, self.priority);
  }
};

}  // namespace

Status transportExecuteDmaHandleCallback(Bytes words) {
  ExecuteCall call{.releaseOutside = true, .handoverName = "Trigger 4 (Sarvo)"};
  invalidateOrWarn(words, "handle");
  DmaHandlesRequest request;
  switch (HostWords(MutableBytes(const_cast<uint8_t*>(words.data()), words.size())).read(0, request)) {
    case ReadOutcome::Read:
      break;
    case ReadOutcome::Short:
      return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Execute request is too short\n");
    case ReadOutcome::Refused:
      return API_FAIL(VREK_COMMON_ERROR_INVALID_ARGUMENT, "Execute request holds a field that is out of its range\n");
  }
  call.areas = request.areas;
  const auto polling = findPollingContext(request.priority);
  if (polling) call.handover = &polling->handover;
  // A hand-off that cannot be made is refused before the graph runs, so that a host that tries again runs it once.
  if (request.handOff && !(polling && polling->canTakeHandOff())) {
    return API_FAIL(kTransportFailure, "Unable to find polling context\n");
  }

  const ExecuteResult result = graphExecuteCall(call);
  if (result.graph && !settleVtcm(result, " in transportExecuteDmaHandleCallback")) return kTransportFailure;

  if (request.handOff && !polling->handOff()) {
    return API_FAIL(kTransportFailure, "The polling thread ended before it could take over\n");
  }
  return result.status;
}

}  // namespace vrek::daxel::skel
