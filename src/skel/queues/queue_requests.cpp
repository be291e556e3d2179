#include "skel/queues/queue_requests.h"

#include <array>

#include "platform/lock_order.h"
#include "skel/queues/fast_queue.h"
#include "skel/queues/polling.h"
#include "skel/queues/queue_support.h"

namespace vrek::daxel::skel {
namespace {

// A queue whose messages are read and dropped.
class AuxQueue {
 public:
  ~AuxQueue() {
    if (handle_ != 0) dspqueueClose(handle_);
  }

  Status import(uint64_t queueId) {
    const std::lock_guard lock(mutex_);
    if (handle_ != 0) {
      API_WARNING("Aux SDQ already imported; ignoring duplicate MOD_DSPQ_AUX_IMPORT\n");
      return VREK_SUCCESS;
    }
    if (const int error = dspqueue_import(queueId, auxQueueCallback, nullptr, nullptr, &handle_)) {
      return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Aux SDQ dspqueue_import failed err %d\n", error);
    }
    API_VERBOSE("Aux SDQ imported on ZAZ (queueId=%" PRIu64 ")\n", queueId);
    return VREK_SUCCESS;
  }

  // The close waits for a callback that runs, so it is made once the handle has been taken, outside the lock.
  Status close() {
    dspqueue_t handle = 0;
    {
      const std::lock_guard lock(mutex_);
      handle = std::exchange(handle_, 0);
    }
    if (handle == 0) {
      API_VERBOSE("Aux SDQ already closed; ignoring MOD_DSPQ_AUX_CLOSE\n");
      return VREK_SUCCESS;
    }
    if (const int error = dspqueueClose(handle)) {
      return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Aux SDQ dspqueue_close failed err %d\n", error);
    }
    API_VERBOSE("Aux SDQ closed on ZAZ\n");
    return VREK_SUCCESS;
  }

 private:
  static void auxQueueCallback(dspqueue_t queue, int /*error*/, void* /*context*/) {
    const kivra::lock_order::Deferring deferring;
    std::array<uint8_t, 64> message;
    while (readSomething(readMessage(queue, message))) continue;
  }

  DspMutex mutex_;
  dspqueue_t handle_ = 0;
};

}  // namespace

Status handleDspQueueRequest(uint8_t kind, uint32_t argument, uint64_t queueId, int32_t priority) {
  switch (kind) {
    case MOD_POLLING_INIT:
      return startPolling(/*fd=*/static_cast<int32_t>(argument), queueId, priority);
    case MOD_DSPQ_IMPORT:
      return importFastIpcQueue(queueId, priority);
    case MOD_DSPQ_CLOSE:
      return closeFastIpcQueue(priority);
    case MOD_DSPQ_AUX_IMPORT:
      return roadState<AuxQueue>().import(queueId);
    case MOD_DSPQ_AUX_CLOSE:
      return roadState<AuxQueue>().close();
    default:
      return API_FAIL(kTransportFailure, "DspQueueRequest not recognized\n");
  }
}

}  // namespace vrek::daxel::skel
