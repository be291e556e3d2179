// Turns a composed graph into one that can execute, or builds the updates of its tensors into a finalized one.
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

// No signal can bound a finalization, so `signalHandle` must be 0.
Status graphFinalize(Bundle& bundle, uint32_t graphHandle, Vrek_ProfileHandle_t profile, uint32_t signalHandle);

}  // namespace vrek::daxel
