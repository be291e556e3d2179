// Creates a context from a context binary, or from the cache in a model container that suits the SoC.
//
// A creation that fails either leaves nothing and clears the handle, or, where the client's options or the binary's
// demands were refused, leaves the handle of an empty context, which the client frees.
#pragma once

#include "backend/contexts/configuration.h"
#include "backend/provider/bundle.h"

namespace vrek::daxel {

struct BinaryCreation {
  uint32_t backend = 0;
  uint32_t device = 0;  // 0: a default device
  ContextConfigs configs = nullptr;
  const void* binary = nullptr;
  uint64_t binarySize = 0;
  Vrek_ProfileHandle_t profile = nullptr;
  uint32_t signal = 0;
  const Vrek_ContextBinaryCallback_t* callbacks = nullptr;
};

inline namespace pipeline {

Status contextCreateFromBinary(Bundle& bundle, const BinaryCreation& request, Vrek_ContextHandle_t* handle);
// These first ask whether the platform offers them.
Status contextCreateFromBinaryWithSignal(Bundle& bundle, const BinaryCreation& request, Vrek_ContextHandle_t* handle);
Status contextCreateFromBinaryWithCallback(Bundle& bundle, const BinaryCreation& request, Vrek_ContextHandle_t* handle);
// Tries the binary out in a context of its own.
Status contextTryBinary(Bundle& bundle, const BinaryCreation& request);

// For a context of a list, which exists already. The list's creation has bound the signal, and frees what fails.
Status fillListedContext(Bundle& bundle, const BinaryCreation& request, DaxelContext& context);

}  // namespace pipeline

Status checkBinaryCallback(const Vrek_ContextBinaryCallback_t* callbacks);

}  // namespace vrek::daxel
