// Packs serialized graphs as a host would: into a context blob, that into a context binary, and binaries into a model
// container. Every function throws std::runtime_error if the format refuses its input.
#pragma once

#include <vrek/version.h>

#include <string>
#include <vector>

#include "formats/context_binary/daxel_info.h"
#include "formats/context_blob/context_metadata.h"

namespace vrek::testing {

struct SerializedGraph;

struct ContextContents {
  // Describes a written graph and takes its bytes and weights. Graphs get the ids 256, 257 and so on. Within a graph,
  // tensors are numbered from 1, inputs first, and named "input0", "output0" and so on.
  daxel::blob::GraphMetadata& addGraph(std::string name, const SerializedGraph& graph);

  daxel::blob::ContextMetadata metadata;
  std::vector<std::vector<uint8_t>> graphs;  // one for each graph of the metadata
  std::vector<std::vector<uint8_t>> sharedWeights;

  // What the binary says about itself. A model and an architecture of 0 suit any SoC.
  uint32_t backendId = daxel::kBackendId;
  Vrek_Version_t backendApiVersion{5, 51, 0};
  uint32_t socModel = 0;
  uint32_t dspArch = 0;
};

std::vector<uint8_t> makeContextBlob(const ContextContents& contents);

// Every graph needs a name, an input and an output.
std::vector<uint8_t> makeContextBinary(const ContextContents& contents);

struct ContainerRecord {
  std::string name;  // a cache's starts with "daxel.cache"
  std::vector<uint8_t> data;
};

// A ZIP64 archive in which each record's data lies at a multiple of `alignment`.
std::vector<uint8_t> makeModelContainer(const std::vector<ContainerRecord>& records, size_t alignment = 4096);

}  // namespace vrek::testing
