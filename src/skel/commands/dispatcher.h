// Routes a command to its handler. Commands may arrive on several threads at once; executions never come this way.
#pragma once

#include "skel/commands/command.h"

namespace vrek::daxel::skel {

// The first command initializes the provider.
Status TransportDspCallBack(uint64_t remoteHandle, const CommandAreas& areas);

}  // namespace vrek::daxel::skel
