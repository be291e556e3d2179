// The registry behind VrekInterface_getProviders.
#pragma once

#include <vrek/providers.h>

namespace vrek {

// Called while the library is loaded, before anyone can read the list. The record must last as long as the library.
void registerInterfaceProvider(const VrekInterface_t* provider);

}  // namespace vrek
