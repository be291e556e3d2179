// Takes new data, and where allowed new quantization values, for the updatable tensors of a finalized graph. The graph
// keeps them until it is finalized again.
#pragma once

#include "backend/provider/bundle.h"

namespace vrek::daxel {

// The value of GraphDaxelSettings::kTensorUpdateStage while updates are waiting.
inline constexpr uint32_t kTensorsUpdated = 2;

// Tensors are found by name. Where a tensor's quantization is fixed, it is written to the client's record. Those before
// a failure stay taken, and the first update of a tensor counts.
Status updateGraphTensors(Bundle& bundle, uint32_t graphHandle, Vrek_Tensor_t** tensors, uint64_t count);

}  // namespace vrek::daxel
