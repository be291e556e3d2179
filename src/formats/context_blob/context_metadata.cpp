/*
 * Converts context metadata to and from one FlatBuffers block, and copies a graph's settings into
 * the skel's record. Writing goes from the context down to graphs, tensors and node names; a
 * BadMetadata thrown anywhere below ends in the status of serializeContextMetadata. Reading
 * verifies the block first, then copies everything out through one RecordStorage, which all graphs
 * share and which keeps alive what their tensors point to.
 */
#include "formats/context_blob/context_metadata.h"

#include "formats/context_binary/tensor_tables.h"
#include "formats/schemas/context_blob_generated.h"
#include "formats/verified_buffer.h"

namespace vrek::daxel::blob {
namespace {

// Every string, vector and child table is finished before CreateGraphEntry opens the graph's own
// table, as FlatBuffers requires.
auto buildGraph(flatbuffers::FlatBufferBuilder& builder, const GraphMetadata& graph) {
  const auto name = builder.CreateString(graph.name);
  const auto requested = buildVector<uint32_t>(builder, graph.requestedFeatures.values);
  const auto configured = buildVector<uint32_t>(builder, graph.configuredFeatures.values);
  const auto inputs = buildTensorInfos(builder, graph.inputs);
  const auto outputs = buildTensorInfos(builder, graph.outputs);
  const auto updatable = buildTensorInfos(builder, graph.updatableTensors);
  const auto nodeNames = buildTables(builder, graph.nodeNames, [&](const auto& node) {
    // The string is built while the arguments are evaluated, and so before the node's table is
    // opened.
    return schema::CreateNodeName(builder, node.first, builder.CreateString(node.second));
  });
  // The arguments go by position and many are plain integers, so swapping two, such as vtcmSize
  // and vtcmOffset, would still compile and store wrong values.
  return schema::CreateGraphEntry(builder, name, graph.id, graph.priority, graph.sorvikThreads, graph.dulmarThreads,
                                  graph.vtcmSize, graph.vtcmOffset, graph.vtcmTotalSize, graph.dynamicInputs,
                                  graph.dynamicOutputs, graph.pakroRequest, graph.originBlobIndex, graph.adapterSize,
                                  graph.partialAdapterSize, graph.quantParamsSize, requested, configured, inputs,
                                  outputs, updatable, nodeNames);
}

FeatureTable readFeatures(const flatbuffers::Vector<uint32_t>* stored) {
  FeatureTable features;
  // The stored length may differ from kFeatureCount. Missing features keep the defaults of
  // FeatureTable, and surplus ones are dropped: a block with two values fewer leaves the last two
  // features at their defaults.
  std::copy_n(elementsOf(stored).begin(), std::min<size_t>(lengthOf(stored), kFeatureCount), features.values.begin());
  return features;
}

// The vector copies the tensor records but not the arrays and names behind their pointers. Those
// stay in the storage, which must live as long as the tensors.
std::vector<Vrek_Tensor_t> readTensors(const TableVector<schema::TensorInfo>* tables, RecordStorage& storage) {
  const Vrek_Tensor_t* tensors = readTensorInfos(tables, lengthOf(tables), storage);
  return {tensors, tensors + lengthOf(tables)};
}

std::string readName(const flatbuffers::String* name, RecordStorage& storage) {
  // The string is allocated outside the storage, so its length is charged by hand, and before the
  // copy is made.
  storage.charge(name->size());
  return textOf(name);
}

std::map<uint32_t, std::string> readNodeNames(const TableVector<schema::NodeName>* tables, RecordStorage& storage) {
  std::map<uint32_t, std::string> names;
  for (uint32_t i = 0; i < lengthOf(tables); ++i)
    names[tables->Get(i)->id()] = readName(tables->Get(i)->name(), storage);
  return names;
}

// Each graph holds a share of the common storage, so a graph that is copied out of its context
// stays usable on its own, but also keeps the records of its sibling graphs in memory.
GraphMetadata readGraph(const schema::GraphEntry& entry, const std::shared_ptr<RecordStorage>& storage) {
  return {.name = readName(entry.name(), *storage),
          .id = entry.id(),
          .priority = entry.priority(),
          .sorvikThreads = entry.sorvik_threads(),
          .dulmarThreads = entry.dulmar_threads(),
          .vtcmSize = entry.vtcm_size(),
          .vtcmOffset = entry.vtcm_offset(),
          .vtcmTotalSize = entry.vtcm_total_size(),
          .dynamicInputs = entry.dynamic_inputs(),
          .dynamicOutputs = entry.dynamic_outputs(),
          .pakroRequest = entry.pakro_request(),
          .originBlobIndex = entry.origin_blob_index(),
          .adapterSize = entry.adapter_size(),
          .partialAdapterSize = entry.partial_adapter_size(),
          .quantParamsSize = entry.quant_params_size(),
          .requestedFeatures = readFeatures(entry.requested_features()),
          .configuredFeatures = readFeatures(entry.configured_features()),
          .inputs = readTensors(entry.inputs(), *storage),
          .outputs = readTensors(entry.outputs(), *storage),
          .updatableTensors = readTensors(entry.updatable_tensors(), *storage),
          .tensorStorage = storage,
          .nodeNames = readNodeNames(entry.node_names(), *storage)};
}

}  // namespace

Vrek_ErrorHandle_t serializeContextMetadata(const ContextMetadata& context, std::vector<uint8_t>& block) {
  try {
    flatbuffers::FlatBufferBuilder builder;
    const auto graphs =
        buildTables(builder, context.graphs, [&](const GraphMetadata& graph) { return buildGraph(builder, graph); });
    // The graphs are already built at this point; the root table only refers to them.
    builder.Finish(schema::CreateContextBlobMetadata(builder, context.priority, context.usesFarMemory,
                                                     context.externalSharedWeights, graphs));
    // The builder frees its buffer when it goes out of scope, so the bytes are copied out. Nothing
    // is written to the block before this, so a failure leaves it as it was.
    block.assign(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
    return VREK_SUCCESS;
  } catch (const BadMetadata&) {
    return VREK_CONTEXT_ERROR_INVALID_ARGUMENT;
  }
}

Vrek_ErrorHandle_t deserializeContextMetadata(Bytes block, ContextMetadata& context) {
  const VerifiedBuffer<schema::ContextBlobMetadata> root(block);
  // No field may be read before this check, since the accessors follow offsets that are stored in
  // the block.
  if (!root) return VREK_CONTEXT_ERROR_CREATE_FROM_BINARY;
  try {
    // The limit comes from the verified buffer and covers the copies of all graphs together, not
    // of each one.
    const auto storage = std::make_shared<RecordStorage>(root.copyLimit());
    ContextMetadata read{root->priority(), root->uses_far_memory(), root->external_shared_weights()};
    // Stored order is kept, because a graph's position here is also the index of its blob in the
    // container.
    for (const schema::GraphEntry* entry : *root->graphs()) read.graphs.push_back(readGraph(*entry, storage));
    // The result is built aside and moved in at the end, so a failure halfway leaves the caller's
    // context unchanged.
    context = std::move(read);
    return VREK_SUCCESS;
  } catch (const std::exception&) {  // bad metadata, or no memory for it
    return VREK_CONTEXT_ERROR_CREATE_FROM_BINARY;
  }
}

// The features come from the configured table; the requested one is not consulted.
void fastDeserializeGraph(const GraphMetadata& graph, GraphRecord& record) {
  record.name = graph.name;
  record.graphId = graph.id;
  record.executionPriority = graph.priority;
  record.sorvikThreads = graph.sorvikThreads;
  record.dulmarThreads = graph.dulmarThreads;
  record.vtcmTotalSize = graph.vtcmTotalSize;
  record.vtcmOffset = graph.vtcmOffset;
  record.enablePakrod = graph.pakroRequest;
  record.numInputs = static_cast<uint32_t>(graph.inputs.size());
  record.numOutputs = static_cast<uint32_t>(graph.outputs.size());
  // These two features are reduced to on or off, while slcMode below keeps its number: a stored 2
  // turns enablePravu on, but gives slcMode 2.
  record.enablePravu = graph.configuredFeatures[Feature::Kebo] != 0;
  record.pravuWeightCompression = graph.configuredFeatures[Feature::KeboWeights] != 0;
  record.slcMode = graph.configuredFeatures[Feature::SlcAllocator];
}

}  // namespace vrek::daxel::blob
