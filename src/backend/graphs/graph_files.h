// The files that describe a composed graph to tools. A graph's name goes into a file's name without its slashes, so it
// cannot choose the directory.
#pragma once

#include "backend/graphs/graph_call.h"

namespace vrek::daxel {

// "<graph>.io.csv.tmp" in the current directory: a line for each input and output.
Status writeGraphIoInfoFile(const DaxelGraph& graph);

// The nodes that hold the updatable static tensors and their quantization, as in "1a,3,2b". A graph with a base path
// also gets them written to "<base path>_const_tracking".
Status writeConstTrackingFile(const DaxelGraph& graph, std::string& nodeIds);

// "<graph>_schematic.bin" in the graph's op-trace directory: the runtime's dump of the prepared graph, as Python. The
// first step asks for it, and the second adds the client's names. Neither can fail a finalization.
void runPrePrepareGraphDump(const GraphCall& call);
void runPostPrepareGraphDump(const DaxelGraph& graph);

}  // namespace vrek::daxel
