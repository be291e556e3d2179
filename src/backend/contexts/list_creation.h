// Creates a context from each binary of a list. The contexts may share buffers, or else are loaded side by side.
//
// The call returns when all are done. It is asynchronous only in that each entry's graphs and context, or its failure,
// reach the client through the entry's notify function, on the calling thread and in the list's order.
#pragma once

#include "backend/contexts/configuration.h"

namespace vrek::daxel {

struct ListCreation {
  uint32_t backend = 0;
  uint32_t device = 0;  // 0: one default device for all
  const VrekContext_Params_t* const* entries = nullptr;
  ContextConfigs configs = nullptr;
  uint32_t signal = 0;
};

// Answers the status of the last entry that failed. A failure before the loads notifies nobody and leaves nothing.
Status contextCreateFromBinaryListAsync(Bundle& bundle, const ListCreation& request);

}  // namespace vrek::daxel
