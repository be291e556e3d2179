// Quantized sums and differences of 8-bit or 16-bit tensors, flat or blocked. Either input may be broadcast.
#pragma once

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

TensorId add(GraphWriter& graph, TensorId a, TensorId b, const TensorSpec& out, const OpOptions& options = {});
TensorId subtract(GraphWriter& graph, TensorId a, TensorId b, const TensorSpec& out, const OpOptions& options = {});

// The record of an "addsub_op".
HostTensor add_record(const TensorSpec& a, const TensorSpec& b, const TensorSpec& out, bool subtracts = false);

}  // namespace vrek::testing
