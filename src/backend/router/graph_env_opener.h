// What the registry of graph environments needs of the router.
#pragma once

#include <cstdint>

#include "backend/status.h"

namespace vrek::daxel {

enum class GraphEnvUnit : uint32_t { Vector = 0, Matrix = 1 };

class GraphEnvOpener {
 public:
  struct Opened {
    Status status;
    uint64_t remoteHandle;
  };

  virtual Opened createGraphEnvironment(uint32_t priority) = 0;
  virtual Status setGraphEnvironmentThreadCount(uint64_t remoteHandle, GraphEnvUnit unit, uint32_t count) = 0;
  virtual void destroyGraphEnvironment(uint64_t remoteHandle) = 0;

 protected:
  ~GraphEnvOpener() = default;
};

}  // namespace vrek::daxel
