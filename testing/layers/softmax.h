// A softmax layer along the channels, as the host would prepare it.
#pragma once

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

// Blocks of 8-bit or 16-bit codes give the same type, with a step of 1/256 or 1/65536. Flat codes give floats.
TensorId softmax(GraphWriter& graph, TensorId input, float beta = 1);

}  // namespace vrek::testing
