#include "formats/context_blob/context_blob.h"

#include <gmock/gmock.h>

#include "formats/context_blob/blob_extensions.h"
#include "formats/context_group_table.h"
#include "testing/byte_fixture.h"
#include "testing/context/context_writer.h"
#include "testing/log_capture.h"

namespace vrek::testing {
namespace {

using namespace daxel;
using namespace daxel::blob;
using ::testing::ElementsAre;

auto settingsOf(const GraphMetadata& g) {
  return std::tie(g.name, g.id, g.priority, g.sorvikThreads, g.dulmarThreads, g.vtcmSize, g.vtcmOffset, g.vtcmTotalSize,
                  g.dynamicInputs, g.dynamicOutputs, g.pakroRequest, g.originBlobIndex, g.adapterSize,
                  g.partialAdapterSize, g.quantParamsSize, g.requestedFeatures.values, g.configuredFeatures.values,
                  g.nodeNames);
}

ContextContents twoGraphs() {
  static uint32_t dims[] = {1, 8};
  const Vrek_Tensor_t tensor{.version = 1, .id = 4, .name = "image", .rank = 2, .dimensions = dims};
  GraphMetadata first{"first", 1, 200, 2, 3, 4, 5, 6, true, false, 7, 8, 9, 10, 11};
  first.requestedFeatures[Feature::Arch] = 73;
  first.configuredFeatures[Feature::KeboWeights] = 5;
  first.configuredFeatures[Feature::SlcAllocator] = 2;
  first.inputs = {tensor};
  first.outputs = {tensor, tensor};
  first.nodeNames = {{0x10, "conv"}, {0x20, "relu"}};
  return {.metadata = {.priority = 150, .usesFarMemory = true, .graphs = {first, {.name = "second"}}},
          .graphs = {{'a', 'b'}, {'c'}},
          .sharedWeights = {{'w'}, {'x', 'y'}}};
}

TEST(ContextBlob, RoundTrips) {
  const ContextContents contents = twoGraphs();
  const std::vector<uint8_t> blob = makeContextBlob(contents);
  const auto reader = createContextDeserializer(blob);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->validate(), 0u);

  const ContextMetadata& context = reader->metadata();
  EXPECT_EQ(std::tie(context.priority, context.usesFarMemory, context.externalSharedWeights),
            std::tuple(150u, true, false));
  ASSERT_EQ(context.graphs.size(), 2u);
  for (const int i : {0, 1}) EXPECT_EQ(settingsOf(context.graphs[i]), settingsOf(contents.metadata.graphs[i]));
  EXPECT_STREQ(context.graphs[0].inputs.at(0).name, "image");
  EXPECT_EQ(context.graphs[0].outputs.at(1).dimensions[1], 8u);

  Bytes graph;
  ASSERT_EQ(reader->getGraphData(1, graph), 0u);
  EXPECT_EQ(asText(graph), "c");
  EXPECT_EQ((graph.data() - blob.data()) % 4096, 0);
  EXPECT_EQ(reader->getGraphData(2, graph), 5005u);
  ASSERT_EQ(reader->getSharedWeights().size(), 2u);
  EXPECT_EQ(asText(reader->getSharedWeights()[1]), "xy");

  ContextMetadata forSkel;
  GraphRecord record{.contextId = 77};
  ASSERT_EQ(deserializeContextMetadata(reader->metadataBlock(), forSkel), 0u);
  fastDeserializeGraph(forSkel.graphs[0], record);
  EXPECT_EQ(record, (GraphRecord{.name = "first",
                                 .graphId = 1,
                                 .executionPriority = 200,
                                 .sorvikThreads = 2,
                                 .dulmarThreads = 3,
                                 .vtcmTotalSize = 6,
                                 .vtcmOffset = 5,
                                 .contextId = 77,
                                 .slcMode = 2,
                                 .numInputs = 1,
                                 .numOutputs = 2,
                                 .pravuWeightCompression = 1,
                                 .enablePakrod = 7}));
}

TEST(ContextBlob, GivesDefaultsForWhatHandWrittenMetadataLeavesOut) {
  ByteString block;
  block.u32({16}).u16({12, 16, 4, 0, 8, 12}).u32({12, 50, 1, 4});              // priority, external weights, graphs
  block.u32({1, 12}).u16({8, 16, 4, 8}).u32({8, 12}).u64({42}).u32({1, 'g'});  // one graph with a name and an id
  ContextMetadata context;
  ASSERT_EQ(deserializeContextMetadata(block, context), 0u);
  EXPECT_EQ(std::tie(context.priority, context.usesFarMemory, context.externalSharedWeights),
            std::tuple(50u, false, true));
  ASSERT_EQ(context.graphs.size(), 1u);
  EXPECT_EQ(settingsOf(context.graphs[0]), settingsOf({.name = "g", .id = 42}));
  EXPECT_EQ(context.graphs[0].configuredFeatures[Feature::NumCores], 1u);
}

TEST(ContextBlob, KnowsOneVersion) {
  const LogCapture log;
  EXPECT_FALSE(createContextDeserializer(ByteString().u64({3, 0, 6, 0})));
  EXPECT_FALSE(createContextDeserializer(ByteString().u64({4, 0, 5, 0})));
  EXPECT_FALSE(createContextDeserializer({}));
  EXPECT_FALSE(createContextSerializer({3, 1, 0}));
  EXPECT_TRUE(createContextSerializer({4, 0, 6}));
  EXPECT_TRUE(log.contains(" <E> Serialization not supported for requested version 3.1.0"));
}

TEST(ContextBlob, SurvivesDamage) {
  const LogCapture quiet;
  const BlobSizeRequest request{twoGraphs().metadata, {8, 8}, {8}, 8};
  uint64_t size = 0;
  GBCSerializer writer;
  ASSERT_EQ(writer.calculateSize(request, size), 0u);
  std::vector<uint8_t> blob(size);
  ASSERT_EQ(writer.initializeForWriting(request, blob), 0u);

  forEachTruncation(blob, [](auto cut) { EXPECT_EQ(GBCDeserializer(cut).validate(), 5000u); });
  forEachMutation(blob, 6000, [](auto mutated) {
    GBCDeserializer reader(mutated);
    const Vrek_ErrorHandle_t status = reader.validate();
    EXPECT_THAT(status, ::testing::AnyOf(0u, 5000u, 5005u));
    std::vector<uint8_t> rewritten;
    EXPECT_EQ(serializeContextMetadata(reader.metadata(), rewritten), 0u);
  });
}

TEST(ContextBlob, RecordsUpdatableStaticTensorsUnlessQuantizedByBlocks) {
  const LogCapture quiet;
  std::set<uint32_t> ids;
  const Vrek_QuantizeParams_t byBlocks{.encoding = VREK_QUANTIZATION_ENCODING_BLOCK};
  EXPECT_EQ(addUpdatableStaticTensor(ids, {.id = 1, .type = VREK_TENSOR_TYPE_STATIC, .quantizeParams = byBlocks}), 0u);
  EXPECT_EQ(addUpdatableStaticTensor(ids, {.id = 2, .type = VREK_TENSOR_TYPE_UPDATEABLE_STATIC}), 0u);
  EXPECT_EQ(
      addUpdatableStaticTensor(ids, {.id = 3, .type = VREK_TENSOR_TYPE_UPDATEABLE_STATIC, .quantizeParams = byBlocks}),
      1000u);
  EXPECT_THAT(ids, ElementsAre(2));
}

TEST(ContextGroups, KeepTheBufferUntilTheLastContextLeaves) {
  ContextGroupTable table;
  const DaxelDeviceKey device{0, 1, 2};
  ASSERT_EQ(table.registerContext(0, 7, 4096, 100), 0u);
  ASSERT_EQ(table.registerContext(7, 8, 1, 100), 0u);
  EXPECT_EQ(table.registerContext(7, 9, 1, 200), 5010u);
  EXPECT_EQ(table.registerContext(6, 9, 1, 100), 5000u);
  EXPECT_EQ(table.getContextGroupBufferSize(7), 4096u);
  EXPECT_FALSE(table.isContextGroupBufferAllocated(7));

  char buffer;
  table.setGroupDeviceBuffer(7, &buffer, 7, device);
  table.removeContextFromContextGroup(7, 7, device);
  EXPECT_FALSE(table.isContextGroupEmpty(7));
  EXPECT_EQ(table.registerContext(0, 7, 64, 100), 5010u) << "a new context has the founder's handle";
  table.removeContextFromContextGroup(7, 8, device);
  EXPECT_TRUE(table.isContextGroupEmpty(7) && table.hasGroupDeviceBuffer(7, device));
  table.eraseContextGroup(7);
  EXPECT_EQ(table.getContextGroupBufferSize(7), 0u);
}

}  // namespace
}  // namespace vrek::testing
