// The names of the hardware's optional features, for messages.
#pragma once

#include "formats/api/feature_table.h"

namespace vrek::daxel {

// Empty for a value that is no feature.
const char* getDaxelFeatureName(Feature feature);

}  // namespace vrek::daxel
