// Frees a backend with whatever its client has not freed, and at the very end all that is left in the process.
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

Status backendFree(Bundle& bundle, uint32_t backendHandle);
void finalCleanup(Bundle& bundle);

}  // namespace vrek::daxel
