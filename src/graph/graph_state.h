// How far a graph has come since it was constructed. Every failure is final: such a graph never executes again.
#pragma once

#include <cstdint>

namespace kivra {

enum class GraphState : uint32_t {
  Constructed = 1,
  Ready = 3,
  SetupFailed = 5,
  VtcmTooSmall = 6,
  OutOfMemory = 9,
  BadSerializedData = 10,
  InitAborted = 12,
  DeferredCompilesPending = 14,
};

}  // namespace kivra
