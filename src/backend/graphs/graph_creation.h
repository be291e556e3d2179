// Creates the empty graphs that a client composes node by node, on a platform that can prepare graphs.
#pragma once

#include <vrek/graph.h>

#include "backend/provider/bundle.h"

namespace vrek::daxel {

// For tools that want a record of what a graph is made of.
struct GraphRecorder {
  const char* name = nullptr;
  // The graph is built as usual, and the name only starts those of the files that are written about it.
  bool namesFilesOnly = false;
};

Status graphCreate(Bundle& bundle, uint32_t contextHandle, const char* name, const VrekGraph_Config_t** configs,
                   Vrek_GraphHandle_t* graphHandle, const GraphRecorder& recorder = {});

// A subgraph is a graph of the parent's context, with the parent's priority.
Status graphCreateSubgraph(Bundle& bundle, uint32_t parentHandle, const char* name, Vrek_GraphHandle_t* graphHandle);

Status checkCompositionSupported(const Bundle& bundle);

}  // namespace vrek::daxel
