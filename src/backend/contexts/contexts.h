// The life of a context: creating an empty one, finalizing, configuring and querying it, and freeing it.
// create_from_binary.h and list_creation.h have the creations that load graphs.
#pragma once

#include <vrek/context.h>

#include "backend/contexts/configuration.h"
#include "backend/provider/bundle.h"

namespace vrek::daxel {

// Without a device the context gets a default one of its own.
Status contextCreate(Bundle& bundle, uint32_t backendHandle, uint32_t deviceHandle, ContextConfigs configs,
                     Vrek_ContextHandle_t* handle);

// Loads the graphs of a context whose creation deferred that, and switches the state of detachable buffers.
Status contextFinalize(Bundle& bundle, uint32_t contextHandle, Vrek_ProfileHandle_t profile);

Status contextSetConfig(Bundle& bundle, uint32_t contextHandle, ContextConfigs configs);
// Applies the list, and hands what it changed on to the graphs that are loaded.
Status reconfigureContext(Bundle& bundle, DaxelContext& context, ContextConfigs configs, ContextConfigStage stage);

Status contextGetProperty(Bundle& bundle, uint32_t contextHandle, VrekContext_Property_t* const* properties);

// Waits for the calls that are using the context. Goes on after a failure, and answers the first.
Status contextFree(Bundle& bundle, uint32_t contextHandle, Vrek_ProfileHandle_t profile);

}  // namespace vrek::daxel
