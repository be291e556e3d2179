// Finds a graph of a context by its name.
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

Status graphRetrieve(Bundle& bundle, uint32_t contextHandle, const char* name, Vrek_GraphHandle_t* graphHandle);

}  // namespace vrek::daxel
