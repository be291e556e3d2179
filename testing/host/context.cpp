/*
 * Loads a context binary onto the DSP with a single request and frees it again under the same id.
 * The constructor reads the binary, maps buffers for the weights and the graphs' intermediate
 * memory, and writes their addresses into the request. The buffers belong to the object, so they
 * outlast the request that frees the context. Planning sends nothing to the DSP: it looks a graph
 * up in the stored metadata and copies its ids and tensor shapes.
 */
#include "testing/host/context.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "formats/api/tensor_size.h"
#include "formats/context_binary/context_binary_serializer.h"
#include "formats/context_blob/context_blob.h"
#include "formats/graph_blob/graph_blob.h"
#include "formats/graph_blob/program_blob.h"
#include "soc/soc_info_provider.h"
#include "testing/host/requests.h"

namespace vrek::testing::host {
namespace {

using daxel::blob::GBCDeserializer;
using daxel::blob::GraphMetadata;

// Far from the small numbers that tests choose by hand.
std::atomic<uint64_t> nextContextId = 0x10000;

GBCDeserializer open(std::span<const uint8_t> binary) {
  std::span<const uint8_t> blob;
  require(ContextBinarySerializer::getContextBlob(binary, blob), "reading the context binary");
  GBCDeserializer reader(blob);
  require(reader.validate(), "reading the context blob");
  return reader;
}

// Only a graph program states a size. Any other format gives 0, which the constructor takes to
// mean that no buffer is needed.
uint64_t intermediateBufferSize(std::span<const uint8_t> graph) {
  uint64_t size = 0;
  if (daxel::blob::getBlobFormat(graph) == daxel::blob::BlobFormat::Program) {
    require(kivra::gpe::GpeBlobTools::getIntermediateBufferSize(graph, size), "reading a graph program");
  }
  return size;
}

// The element type lives on only in the byte size, so an execution checks element sizes against
// bytes, not types.
std::vector<TensorShape> shapesOf(const std::vector<Vrek_Tensor_t>& tensors) {
  std::vector<TensorShape> shapes;
  for (const Vrek_Tensor_t& tensor : tensors) {
    const Dimensions dims(tensor.dimensions, tensor.rank);
    shapes.push_back({{dims.begin(), dims.end()}, tensorByteSize(dims, tensor.dataType)});
  }
  return shapes;
}

}  // namespace

Context::Context(std::span<const uint8_t> binary) : id_(nextContextId++) {
  const GBCDeserializer reader = open(binary);
  metadata_ = reader.metadata();
  openSkel();

  // Every graph gets this whole list, which is why its length also goes into the request as the
  // count of shared weights.
  std::vector<Area> sharedWeights;
  for (const auto weights : reader.getSharedWeights()) sharedWeights.push_back(buffers_.emplace_back(weights).area());

  const soc::SocInfo& soc = soc::SocInfoProvider::getInstance().getCurrentSocInfo();
  ContextRequest request{.contextId = id_,
                         .metadata = reader.metadataBlock(),
                         .sharedWeightsCount = sharedWeights.size(),
                         .dspArch = static_cast<uint32_t>(soc.getDspInfo(0).DspArch)};
  // The index serves both the metadata and the graph data, so the request lists the graphs in the
  // order of the metadata, as it must.
  for (size_t i = 0; i < metadata_.graphs.size(); ++i) {
    ContextRequest::Graph graph{.id = metadata_.graphs[i].id, .blob = {}, .weights = sharedWeights};
    require(reader.getGraphData(i, graph.blob), "reading a graph");
    // With size 0 the address stays 0 and nothing is mapped.
    if (const uint64_t size = intermediateBufferSize(graph.blob)) {
      graph.intermediateBuffer = buffers_.emplace_back(size).address();
    }
    request.graphs.push_back(graph);
  }
  require(request.load(), "loading the context");
}

// The body runs before the members are destroyed, so the DSP is told to let go of the context
// while its weights and intermediate buffers are still mapped.
Context::~Context() {
  std::vector<uint64_t> graphIds;
  for (const GraphMetadata& graph : metadata_.graphs) graphIds.push_back(graph.id);
  freeContext(id_, graphIds);
}

ExecutionPlan Context::plan(std::string_view graphName, uint32_t batches) const {
  // An empty name matches the first candidate. A context without graphs throws even then.
  const auto graph = std::ranges::find_if(metadata_.graphs, [&](const GraphMetadata& candidate) {
    return graphName.empty() || candidate.name == graphName;
  });
  if (graph == metadata_.graphs.end()) throw std::runtime_error("no graph is named " + std::string(graphName));
  return {id_, graph->id, shapesOf(graph->inputs), shapesOf(graph->outputs), batches};
}

}  // namespace vrek::testing::host
