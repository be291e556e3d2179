// The polling method, with which the host sets up the two fastest roads.
#pragma once

#include "skel/service.h"

namespace vrek::daxel::skel {

Status handleDspQueueRequest(uint8_t kind, uint32_t argument, uint64_t queueId, int32_t priority);

}  // namespace vrek::daxel::skel
