// The fast queue: one for each priority, which carries executions, context loads and patches, and their replies. After
// an execution its callback goes on reading for as long as the host asked, so that a burst costs one wake-up.
#pragma once

#include "skel/service.h"

namespace vrek::daxel::skel {

Status importFastIpcQueue(uint64_t queueId, int32_t priority);
Status closeFastIpcQueue(int32_t priority);

}  // namespace vrek::daxel::skel
