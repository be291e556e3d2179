// Compressed data is shorter than the tensor that it stands for, so the load cannot check that such a tensor lies
// inside its pool. No execution starts with compressed pools, but compile steps run before that, and have to ask.
#pragma once

#include "ops_framework/graph_handle.h"
#include "ops_framework/operands.h"

namespace kivra {

bool has_compressed_operand(const Operands& operands, const GraphHandle& graph);

}  // namespace kivra
