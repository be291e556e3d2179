// This platform cannot compose graphs. So a loaded context is passed off as a composed one, and the router hands out
// the bytes that its graphs were loaded from.
#include <deque>
#include <thread>

#include "../contexts/context_fixture.h"
#include "backend/serialization/binary_info.h"
#include "formats/context_binary/context_binary_serializer.h"
#include "formats/context_binary/daxel_info.h"
#include "formats/context_blob/context_blob.h"
#include "formats/graph_blob/weight_blob.h"
#include "platform/unaligned.h"
#include "testing/watchdog.h"

namespace vrek::daxel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// A model container in memory.
struct FakeSystem : SystemInterface {
  struct Stored {
    RecordDescription description;
    Binary data;
    std::vector<Record> children;
  };

  static Stored& of(Record record) { return *static_cast<Stored*>(record); }
  Record handOut(Stored& stored) { return ++openHandles, &stored; }
  Stored* find(const std::string& name) {
    const auto found = std::ranges::find(records, name, [](const Stored& stored) { return stored.description.name; });
    return found != records.end() ? &*found : nullptr;
  }

  Status createRecord(Container, const RecordDescription& description, Record& record) override {
    record = handOut(records.emplace_back(description));
    return 0;
  }
  Status writeRecordData(Record record, Bytes data) override {
    of(record).data.assign(data.begin(), data.end());
    return writeFailure;
  }
  Status finalizeRecord(Record) override { return 0; }
  Status setRecordRelation(Record parent, Record child) override {
    of(parent).children.push_back(child);
    return 0;
  }
  Status recordExists(Container, const std::string& name, bool& exists) override {
    exists = find(name);
    return 0;
  }
  Status findRecord(Container, const std::string& name, OrxenRecordType, Record& record) override {
    if (!find(name)) return 30002;
    record = handOut(*find(name));
    return 0;
  }
  Status getRecordsByType(Container, OrxenRecordType type, std::vector<Record>& found) override {
    for (Stored& stored : records) {
      if (stored.description.type == type) found.push_back(handOut(stored));
    }
    return 0;
  }
  Status getDependentRecords(Record parent, std::vector<Record>& children) override {
    for (const Record child : of(parent).children) children.push_back(handOut(of(child)));
    return 0;
  }
  Status getRecordName(Record record, const char*& name) override {
    name = of(record).description.name.c_str();
    return 0;
  }
  Status getRecordData(Record record, Bytes& data) override {
    data = of(record).data;
    return 0;
  }
  Status freeRecord(Record) override { return --openHandles, 0; }

  std::deque<Stored> records;
  int openHandles = 0;
  Status writeFailure = 0;
};

struct WritingRouter : OpenRouter {
  Status getGraphSerializedSize(const DaxelGraph& graph, std::vector<uint64_t>& sizes, velkor_nn_env_t env) override {
    ++measured;
    if (!graphs.contains(graph.name())) return OpenRouter::getGraphSerializedSize(graph, sizes, env);
    sizes.push_back(graphs.at(graph.name()).size());
    return 0;
  }
  Status graphSerialize(const DaxelGraph& graph, std::span<uint8_t> buffer, velkor_nn_env_t) override {
    return put(graphs.at(graph.name()), buffer);
  }

  // Every graph becomes `reduced`. Its weights are new, unless the container has some.
  Status shareWeights(DaxelContext& context, WeightSharing& sharing) override {
    if (reduced.graph.empty()) return OpenRouter::shareWeights(context, sharing);
    sharing.reducedGraphSizes.assign(sharing.graphs.size(), reduced.graph.size());
    for (uint64_t index = 0; index < sharing.graphs.size(); ++index) sharing.operations.push_back({10 + index, 0});
    if (sharing.existing.empty()) {
      sharing.operations.front().blobCount = 1;
      sharing.blobSizes = {reduced.weights.size()};
      sharing.metadataSizes = {3};
    }
    return 0;
  }
  Status serializeSharedWeights(SharedWeightsItem, std::span<uint8_t> buffer) override {
    return put(reduced.weights, buffer);
  }
  Status referenceWeightSharing(SharedWeightsItem, std::span<uint8_t> buffer) override {
    return put({1, 2, 3}, buffer);
  }
  Status serializeGraphWithSharedWeights(SharedWeightsItem item, std::span<uint8_t> buffer) override {
    reducedItems.emplace_back(item.operation, item.index);
    return put(reduced.graph, buffer);
  }
  Status getSystemInterface(SystemInterface*& interface) override {
    interface = &system;
    return 0;
  }

  static Status put(const Binary& bytes, std::span<uint8_t> buffer) {
    if (bytes.size() > buffer.size()) return VREK_COMMON_ERROR_GENERAL;
    std::ranges::copy(bytes, buffer.begin());
    return 0;
  }

  std::map<std::string, Binary> graphs;
  testing::SerializedGraph reduced;
  FakeSystem system;
  int measured = 0;
  std::vector<std::pair<uint64_t, uint64_t>> reducedItems;
};

class SerializationTest : public ContextTest {
 protected:
  SerializationTest() : ContextTest(std::make_unique<WritingRouter>()) {}
  ~SerializationTest() override {
    EXPECT_EQ(free(), 0);
    EXPECT_EQ(writer_.system.openHandles, 0);
  }

  void compose(const ContextContents& contents) {
    ASSERT_EQ(load(contents), 0);
    context().settings.set(ContextDaxelSettings::kFromBinary, false);
    for (size_t index = 0; index < contents.graphs.size(); ++index) {
      writer_.graphs[contents.metadata.graphs[index].name] = contents.graphs[index];
    }
  }

  void offerSharing() { writer_.reduced = addingGraph(5).serialize({.constants = testing::Constants::kNamed}); }

  Status measure() { return api_.contextGetBinarySize(context_, &size_); }
  Status write(uint64_t capacity) {
    output_.assign(capacity, 0xEE);
    uint64_t written = 0;
    const Status status = api_.contextGetBinary(context_, output_.data(), capacity, &written);
    EXPECT_TRUE(status != 0 || written == capacity);
    return status;
  }
  Status addToContainer() { return api_.contextAddToOrxen(context_, &writer_.system); }

  const VrekSystemContext_BinaryInfo_t& serialize() {
    EXPECT_EQ(measure(), 0);
    EXPECT_EQ(write(size_), 0);
    EXPECT_EQ(reader_.parseContextBinary(output_), 0);
    return *reader_.getContextBinaryInfo();
  }

  void reload(Binary binary) {
    ASSERT_EQ(free(), 0);
    ASSERT_EQ(load(std::move(binary)), 0);
  }

  WritingRouter& writer_ = static_cast<WritingRouter&>(*router_);
  uint64_t size_ = 0;
  Binary output_;
  ContextBinarySerializer reader_;
};

TEST_F(SerializationTest, EmptyContextNeedsItsWholeSizeAndReloads) {
  ASSERT_EQ(create({priorityConfig(VREK_PRIORITY_HIGH)}), 0);
  EXPECT_EQ(api_.contextGetBinarySize(context_, nullptr), 5000);
  EXPECT_EQ(api_.contextGetBinarySize(toHandle(77), &size_), 5002);
  EXPECT_EQ(api_.contextAddToOrxen(context_, nullptr), 5002);
  EXPECT_EQ(addToContainer(), 1100);
  ASSERT_EQ(measure(), 0);
  EXPECT_EQ(write(0), 5000);
  EXPECT_EQ(write(size_ - 1), 5007);

  const auto& info = serialize();
  EXPECT_EQ(info.backendId, 6);
  EXPECT_EQ(info.numGraphs, 0);
  EXPECT_EQ(info.socModel, 57);
  EXPECT_EQ(info.platformInfo->numHwDevices, 1);
  EXPECT_EQ(kivra::load_unaligned<ContextBinaryInfo>(info.contextMetadata).dspArch, 75);

  reload(output_);
  EXPECT_EQ(context().getPriority(), VREK_PRIORITY_HIGH);
  EXPECT_EQ(measure(), 1005);
  EXPECT_EQ(write(size_), 1005);
}

TEST_F(SerializationTest, GraphsRunAgainAfterAReloadInEitherVersion) {
  for (const uint32_t version : {1, 3}) {
    bundle_->backends.findBackend(toId(backend_))->binaryInfoVersion = version;
    if (context_) free();
    compose(twoGraphs());
    const auto& info = serialize();
    EXPECT_EQ(info.version, version);
    ASSERT_EQ(info.numGraphs, 2);
    EXPECT_STREQ(info.graphs[1].graphName, "plus5");
    EXPECT_STREQ(info.graphs[1].outputs[0].name, "output0");
    reload(output_);
    EXPECT_EQ(run(1), 0);
    EXPECT_EQ(run(5), 0);
  }
}

TEST_F(SerializationTest, BinaryInfoReportsEachGraphsMemory) {
  using enum blob::MemoryField;
  ContextContents contents;
  contents.addGraph("plus1", addingGraph(1).serialize(needing(
                                 {{SpillFill, 0x100}, {GraphIo, 0x200}, {OpData, 0x300}, {NonSharedWeights, 0x400}})));
  compose(contents);
  graph(0).settings.set(GraphDaxelSettings::kVtcmTotalSize, 2 * kMiB);
  const auto figures = kivra::load_unaligned<GraphBlobInfo>(serialize().graphs[0].graphBlobInfo);
  EXPECT_THAT((std::array<uint64_t, 6>{figures.spillFillBufferSize, figures.graphIOTensorSize, figures.opDataSize,
                                       figures.constSize, figures.vtcmSize, figures.sorvikThreads}),
              ElementsAre(0x100, 0x200, 0x300, 0x400, 2 * kMiB, 4));
}

TEST_F(SerializationTest, PreparationIsKeptUntilAWriteOrANewGraph) {
  compose(twoGraphs());
  const uint32_t late = graph(1).handle;
  context().graphHandles.lock()->erase(late);
  ASSERT_EQ(measure(), 0);
  ASSERT_EQ(measure(), 0);
  EXPECT_EQ(writer_.measured, 1);

  context().graphHandles.lock()->insert(late);
  EXPECT_EQ(write(size_), 5007);
  EXPECT_EQ(serialize().numGraphs, 2);
  EXPECT_EQ(writer_.measured, 3);
  ASSERT_EQ(measure(), 0);
  EXPECT_EQ(writer_.measured, 5);
}

// What a size query prepared is kept only for the context as it was: a priority set between the query and the write
// reaches the binary, the context's and its graphs'.
TEST_F(SerializationTest, APriorityChangedAfterTheSizeQueryReachesTheBinary) {
  for (const bool composed : {false, true}) {
    SCOPED_TRACE(composed);
    if (context_) {
      ASSERT_EQ(free(), 0);
    }
    if (composed) {
      compose(twoGraphs());
      ASSERT_EQ(configure({priorityConfig(VREK_PRIORITY_LOW)}), 0);
    } else {
      ASSERT_EQ(create({priorityConfig(VREK_PRIORITY_LOW)}), 0);
    }
    ASSERT_EQ(measure(), 0);
    ASSERT_EQ(configure({priorityConfig(VREK_PRIORITY_HIGH)}), 0);
    ASSERT_EQ(write(size_), 0);
    reload(output_);
    EXPECT_EQ(context().getPriority(), VREK_PRIORITY_HIGH);
    for (const auto& record : *context().graphRecords.lock())
      EXPECT_EQ(record.graph->getPriority(), VREK_PRIORITY_HIGH);
  }
}

// A binary written while another thread changes the context's priority describes one configuration: the context and
// every graph have the priority from before a change, or all have the one from after it.
TEST_F(SerializationTest, OneStateWhileTheConfigurationChanges) {
  compose(twoGraphs());
  std::atomic<bool> done = false;
  std::jthread changer([&] {
    for (uint32_t turn = 0; !done; ++turn) {
      const Vrek_Priority_t priority = turn % 2 != 0 ? VREK_PRIORITY_HIGH : VREK_PRIORITY_LOW;
      EXPECT_EQ(testing::watched("a change of the priority", [&] { return configure({priorityConfig(priority)}); }), 0);
    }
  });
  int written = 0;
  // A failure returns from this alone, so that the changer is stopped all the same.
  const auto serializeRounds = [&] {
    for (int round = 0; round < 300; ++round) {
      const Status status = testing::watched("a serialization", [&] { return measure() ? 1 : write(size_); });
      if (status == VREK_CONTEXT_ERROR_GET_BINARY_FAILED) continue;  // the binary outgrew its size meanwhile
      ASSERT_EQ(status, 0);
      ++written;
      ASSERT_EQ(reader_.parseContextBinary(output_), 0);
      Bytes bytes;
      ASSERT_EQ(reader_.getParsedContextBlob(bytes), 0);
      blob::GBCDeserializer contextBlob(bytes);
      ASSERT_EQ(contextBlob.validate(), 0);
      const blob::ContextMetadata& metadata = contextBlob.metadata();
      for (const blob::GraphMetadata& graph : metadata.graphs) {
        ASSERT_EQ(graph.priority, metadata.priority) << graph.name << " in round " << round;
      }
    }
  };
  serializeRounds();
  done = true;
  changer.join();
  EXPECT_GT(written, 0);
}

TEST_F(SerializationTest, RefusesWhatCannotBeWritten) {
  compose(twoGraphs());
  const auto expectRefusal = [&](auto& settings, auto key, bool value, Status expected) {
    settings.set(key, value);
    EXPECT_EQ(measure(), expected) << key.id;
    settings.set(key, !value);
  };
  expectRefusal(graph(1).settings, GraphDaxelSettings::kFinalized, false, 5003);
  expectRefusal(graph(1).settings, GraphDaxelSettings::kApiRecorder, true, 1000);
  expectRefusal(context().settings, ContextDaxelSettings::kReferenceWeightSharing, true, 1000);
  expectRefusal(context().settings, ContextDaxelSettings::kWeightSharing, true, 5007);
  graph(1).hasRequestedFeatures = false;
  EXPECT_EQ(measure(), 5007);
  EXPECT_TRUE(log_.contains("Failed to get request daxel features")) << log_.text();
  graph(1).hasRequestedFeatures = true;

  writer_.graphs.clear();
  EXPECT_EQ(measure(), VREK_COMMON_ERROR_MEM_ALLOC) << "this platform's runtime serializes nothing";
  bundle_->backends.findBackend(toId(backend_))->binaryInfoVersion = 2;
  EXPECT_EQ(measure(), 5000);
}

TEST_F(SerializationTest, SharedWeightsGoIntoTheBlobOnce) {
  compose(twoGraphs());
  offerSharing();
  context().settings.set(ContextDaxelSettings::kWeightSharing, true);
  const Binary& weights = writer_.reduced.weights;
  EXPECT_EQ(kivra::load_unaligned<GraphBlobInfo>(serialize().graphs[1].graphBlobInfo).sharedWeightSize, weights.size());
  EXPECT_THAT(writer_.reducedItems, ElementsAre(Pair(10, 0), Pair(10, 1)));

  Bytes bytes;
  ASSERT_EQ(reader_.getParsedContextBlob(bytes), 0);
  blob::GBCDeserializer contextBlob(bytes);
  ASSERT_EQ(contextBlob.validate(), 0);
  ASSERT_EQ(contextBlob.getSharedWeights().size(), 1);
  EXPECT_TRUE(std::ranges::equal(contextBlob.getSharedWeights()[0].first(weights.size()), weights));
}

TEST_F(SerializationTest, ContainerGetsNumberedCachesThatLoad) {
  router_->answer(Hook::LoadSystemLibrary, 0);
  compose(twoGraphs());
  ASSERT_EQ(addToContainer(), 0);
  ASSERT_EQ(addToContainer(), 0);
  const auto& [description, data, children] = writer_.system.records.at(1);
  EXPECT_THAT(description.name, ::testing::MatchesRegex("daxel\\.cache\\.[a-z0-9_]+\\.1"));
  EXPECT_EQ(description.type, OrxenRecordType::Cache);

  writer_.system.writeFailure = 30010;
  EXPECT_EQ(addToContainer(), 30010);
  reload(testing::makeModelContainer({{description.name, data}}));
  EXPECT_EQ(run(5), 0);
}

TEST_F(SerializationTest, LaterCacheRefersToTheWeightsThatTheContainerHas) {
  router_->answer(Hook::LoadSystemLibrary, 0);
  compose(twoGraphs());
  offerSharing();
  context().settings.set(ContextDaxelSettings::kReferenceWeightSharing, true);
  ASSERT_EQ(addToContainer(), 0);
  ASSERT_EQ(addToContainer(), 0);
  EXPECT_THAT(writer_.reducedItems, ElementsAre(Pair(10, 0), Pair(11, 0), Pair(10, 0), Pair(11, 0)));

  auto& records = writer_.system.records;
  ASSERT_EQ(records.size(), 4);
  FakeSystem::Stored &weights = records[0], &metadata = records[1];
  EXPECT_EQ(weights.data, writer_.reduced.weights);
  EXPECT_THAT(weights.children, IsEmpty());
  EXPECT_EQ(metadata.description.name, weights.description.name + "_metadata");
  EXPECT_THAT(metadata.data, ElementsAre(1, 2, 3));
  for (const size_t parent : {1, 2, 3}) EXPECT_THAT(records[parent].children, ElementsAre(&weights));
}

TEST_F(SerializationTest, BlobOfTensorUpdatesIsDescribedWithItsOwnSize) {
  ContextContents contents = twoGraphs();
  Vrek_Tensor_t weights = contents.metadata.graphs[1].inputs[0];
  weights.id = 90;
  weights.name = "weights";
  weights.type = VREK_TENSOR_TYPE_UPDATEABLE_STATIC;
  contents.metadata.graphs[1].updatableTensors.push_back(weights);
  compose(contents);
  const auto describe = [&](std::span<const GraphTensorUpdate> updates, uint32_t version, OwnedBinaryInfo& info) {
    return prepareContextBinaryInfo(*bundle_, context(), 0x3000, updates, version, info);
  };

  std::array<uint8_t, kCodeCount> newWeights{};
  Vrek_Tensor_t update = graph(1).updatableTensors.at(0)->clientTensor;
  update.clientBuf = {newWeights.data(), kCodeCount};
  ASSERT_EQ(api_.tensorUpdateGraphTensors(toHandle(graph(1).handle), std::array{&update}.data(), 1), 0);
  std::vector<GraphTensorUpdate> updates;
  ASSERT_EQ(getPendingTensorUpdates(*bundle_, context(), updates), 0);
  ASSERT_EQ(updates.size(), 1);

  for (const uint32_t version : {1, 3}) {
    OwnedBinaryInfo info;
    ASSERT_EQ(describe(updates, version, info), 0);
    EXPECT_EQ(info.record.contextBlobSize, 0x3000);
    ASSERT_EQ(info.record.numGraphs, 1);
    const VrekSystemContext_GraphInfo_t& entry = info.record.graphs[0];
    EXPECT_STREQ(entry.graphName, "plus5");
    EXPECT_STREQ(entry.outputs[0].name, "output0");
    ASSERT_EQ(entry.numUpdateableTensors, 1);
    EXPECT_STREQ(entry.updateableTensors[0].name, "weights");
    EXPECT_EQ(entry.updateableTensors[0].clientBuf.data, newWeights.data());
    EXPECT_EQ(entry.graphBlobInfo != nullptr, version == 3);
    EXPECT_EQ(info.record.contextMetadata != nullptr, version == 3);
  }

  OwnedBinaryInfo info;
  EXPECT_EQ(describe({}, 3, info), 0);
  EXPECT_EQ(info.record.numGraphs, 0);
  const GraphTensorUpdate stranger = {std::make_shared<DaxelGraph>(), {update}};
  EXPECT_EQ(describe(std::span(&stranger, 1), 1, info), VREK_CONTEXT_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(log_.contains("Failed to populate the the graph meta data with updated tensors"));
  EXPECT_EQ(describe(updates, 2, info), VREK_CONTEXT_ERROR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace vrek::daxel
