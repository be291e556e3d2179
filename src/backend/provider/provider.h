// The process-wide owner of the bundle. Nothing is built until the first API call or host command asks for it.
#pragma once

#include <memory>

#include "backend/provider/bundle.h"

namespace vrek::daxel {

class DaxelSingletonProviderInternal {
 public:
  // Frees what clients have left, before the default graph environment is closed.
  using FinalCleanupFn = void (*)(Bundle&);

  static DaxelSingletonProviderInternal& getInstance();

  // Builds the bundle, identifies the SoC and opens the default graph environment, unless that has been done. A failure
  // leaves the provider uninitialized.
  Status initialize(FinalCleanupFn finalCleanup = nullptr);
  // The same, with a router in place of the platform's own.
  Status initialize(FinalCleanupFn finalCleanup, std::unique_ptr<Router> router);
  // Runs by itself when the process exits or the library is unloaded. The provider can be initialized again.
  void cleanup();

  // Null until the provider is initialized. Hold it for the length of a call.
  std::shared_ptr<Bundle> getBundle() const { return bundle_.copy(); }

 private:
  ApiMutex mutex_;  // serializes initialization and cleanup
  Guarded<std::shared_ptr<Bundle>> bundle_;
  FinalCleanupFn finalCleanup_ = nullptr;
};

using DaxelProvider = DaxelSingletonProviderInternal;

// The smallest value from `value` upwards that is a multiple of the alignment once `offset` is added.
constexpr uint64_t alignUpWithOffset(uint64_t alignment, uint64_t value, uint64_t offset) {
  return value + alignment - 1 - (value + alignment - 1 + offset) % alignment;
}

}  // namespace vrek::daxel
