// Takes a device off its keys, and tears down each key that this leaves unused.
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

// The caller holds the device lock. Goes on after a failure, and answers the first.
Status deviceTeardown(Bundle& bundle, DaxelDevice& device, bool finalCleanup);

}  // namespace vrek::daxel
