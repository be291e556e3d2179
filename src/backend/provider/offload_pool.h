// The host may ask for a queued execution to be handed to a message thread of its priority, in place of running on the
// queue's own thread. This build starts no such threads.
#pragma once

#include "backend/status.h"
#include "platform/api_log.h"

namespace vrek::daxel {

inline Status addInferenceToOffloadPool(uint32_t priority) {
  return API_FAIL(VREK_COMMON_ERROR_MEM_ALLOC, "Unable to find thread pool context for priority %u\n", priority);
}

}  // namespace vrek::daxel
