// Turns a context whose graphs were composed in this process into a context binary. One that was loaded from a binary
// is never written again.
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

Status contextGetBinarySize(Bundle& bundle, uint32_t contextHandle, uint64_t* size);
Status contextGetBinary(Bundle& bundle, uint32_t contextHandle, void* buffer, uint64_t capacity, uint64_t* written);
// Adds the binary to a model container as a cache record. That takes the platform's system library.
Status contextAddToOrxen(Bundle& bundle, uint32_t contextHandle, Vrek_Handle_t container);

}  // namespace vrek::daxel
