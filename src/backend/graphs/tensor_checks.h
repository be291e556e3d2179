// What the description of a tensor must satisfy before a graph takes it.
#pragma once

#include "backend/graphs/graph_call.h"

namespace vrek::daxel {

// Refuses a graph that does not exist, with the status of the tensor calls.
Status checkGraphOfTensors(const GraphCall& call);

// A bfloat16 tensor also switches that feature on for its graph.
Status validateGraphTensor(const GraphCall& call, const Vrek_Tensor_t& tensor);

// A static tensor brings its data, and no other does.
Status checkTensorClientBuffer(const Vrek_Tensor_t& tensor);

// Tells whether the list has a tensor in the matrix unit's weight layout, and checks the first.
Status checkIoTensorFormats(std::span<DaxelTensor* const> tensors, bool& hasWeightLayout);

}  // namespace vrek::daxel
