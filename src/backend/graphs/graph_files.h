// The files that describe a composed graph to tools. A graph's name goes into a file's name without its slashes, so it
// cannot choose the directory.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "backend/graphs/graph_call.h"

namespace vrek::daxel {

// "<graph>.io.csv.tmp" in the current directory: a line for each input and output.
Status writeGraphIoInfoFile(const DaxelGraph& graph);

// The nodes that hold the updatable static tensors and their quantization, as in "1a,3,2b". A graph with a base path
// also gets them written to "<base path>_const_tracking".
Status writeConstTrackingFile(const DaxelGraph& graph, std::string& nodeIds);

// What the schematic dumps of the process share. The flags are only ever set; a file name, if one is set, takes the
// place of "<graph>_schematic.bin" for every graph.
struct GraphDumpSettings {
  std::atomic<bool> profilingActive = false;
  std::atomic<bool> prePrepareDumpSet = false;
  std::optional<std::string> schematicFileName;
};

GraphDumpSettings& getGraphDumpSettings();

// "<graph>_schematic.bin", in the graph's op-trace directory unless the name is absolute: the runtime's dump of the
// prepared graph, as Python. The first step asks for it, if there is a profile, and the second adds the client's names.
// Neither can fail a finalization.
void runPrePrepareGraphDump(GraphDumpSettings& settings, const GraphCall& call, bool profiling);
Status runPostPrepareGraphDump(const GraphDumpSettings& settings, const DaxelGraph& graph, bool profiling);

// The file names, before the directory is put in front. The runtime writes the schematic's dependencies beside it, in
// "<schematic>.grdep.py", or with ".grdep.py" in place of a ".py" that a set name ends with.
std::string makeSchematicPath(const GraphDumpSettings& settings, const DaxelGraph& graph);
std::string makeGrdepPath(const GraphDumpSettings& settings, const DaxelGraph& graph);
std::string resolveDumpPath(const DaxelGraph& graph, const std::string& name);
std::string joinPath(const std::string& directory, const std::string& name);

}  // namespace vrek::daxel
