// What the opaque types of the plug-in interface are inside the runtime.
#pragma once

#include <oketa/oketa.h>

#include "ops_framework/executable.h"

struct OketaContext {
  kivra::GraphHandle* graph = nullptr;
  kivra::OsS slice;
  void* sync_block = nullptr;
};

namespace kivra {

inline const Tensor* from_oketa(const OketaTensor* tensor) { return reinterpret_cast<const Tensor*>(tensor); }

// A status is one byte, and a failure must not lose its bits on the way there.
inline GraphStatus status_from_package(int result) {
  const auto status = static_cast<GraphStatus>(static_cast<uint8_t>(result));
  return result != 0 && !failed(status) ? GraphStatus::Failed : status;
}

}  // namespace kivra
