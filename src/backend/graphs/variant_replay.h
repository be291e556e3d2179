// Composes a graph a second time: gives an empty graph the tensors and the saved nodes of another.
#pragma once

#include "backend/graphs/graph_call.h"

namespace vrek::daxel {

// The variant has its core graph. Its static tensors use the data that the source has retained.
Status replaySavedNodesOntoVariant(const DaxelGraph& source, const GraphCall& variant);

}  // namespace vrek::daxel
