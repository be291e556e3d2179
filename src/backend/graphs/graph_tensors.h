// Creates the tensors of a graph that is being composed.
#pragma once

#include "backend/graphs/graph_call.h"

namespace vrek::daxel {

// Writes the tensor's id, which is unique in the process, to the client's record.
Status tensorCreateGraphTensor(Bundle& bundle, uint32_t graphHandle, Vrek_Tensor_t* tensor);
// Tensors belong to one graph here, so this refuses.
Status tensorCreateContextTensor();

// Has the platform build the constant node that holds `data`, and makes that the tensor's definition.
Status buildConstNode(const GraphCall& call, DaxelTensor& tensor, const Vrek_Tensor_t& data);
// Lists the tensor as updatable if it is an updatable static one.
Status addUpdatableStaticTensor(DaxelGraph& graph, DaxelTensor& tensor);
// Gives a static tensor a copy of its data that lives as long as the graph, unless it has one.
void retainStaticData(DaxelGraph& graph, DaxelTensor& tensor);

}  // namespace vrek::daxel
