// Checks the tensors that a client passes to an execution against the graph's. The graph runtime takes them on trust
// afterwards, so this is the only place where a wrong shape or a short buffer is caught.
#pragma once

#include "backend/objects/graph.h"

namespace vrek::daxel {

// Takes the user's buffer into `sanitized`, a working copy of the graph's description, and as much of the user's shape
// as may differ: the batch, or with `dynamicShapes` the dynamic dimensions of an input. The prepared dimensions of a
// dynamic output are written to the user's array.
Status sanitizeIoTensor(Vrek_Tensor_t& sanitized, const Vrek_Tensor_t& user, std::span<const uint32_t> preparedDims,
                        bool dynamicShapes);

// Finds each of the graph's inputs and outputs by id and fills `matched`. The tensors of each side must hold the same
// multiple of their prepared batch, both sides the same one, and each raw buffer all of it. Inputs that tell no batch
// take the outputs' if none of them has a batch axis, or if one is a constant.
Status matchGraphIoTensors(const DaxelGraph& graph, std::span<const Vrek_Tensor_t> inputs,
                           std::span<const Vrek_Tensor_t> outputs, ExecutionTensors& matched);

}  // namespace vrek::daxel
