// A maximum pooling layer, as the host would prepare it.
#pragma once

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

// Pools an 8-bit or 16-bit blocked tensor with a square window and no padding. The quantization stays.
TensorId max_pool(GraphWriter& graph, TensorId input, uint32_t window, uint32_t stride);

}  // namespace vrek::testing
