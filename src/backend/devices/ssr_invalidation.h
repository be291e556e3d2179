// Marks what a subsystem restart has destroyed. The objects stay registered until the client frees them.
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

struct Casualties {
  std::vector<DaxelDeviceKey> deadKeys;
  // The groups that have a dead core, each with all of its cores.
  std::map<DaxelDeviceKey, std::vector<DaxelDeviceKey>> groups;
};

// The other cores of a group are still running, so the inferences of its graphs are also aborted.
void invalidateGraphContextHandles(Bundle& bundle, const Casualties& casualties);
void markDevicesSsrDead(Bundle& bundle, const Casualties& casualties);

}  // namespace vrek::daxel
