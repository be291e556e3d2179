// The words that the roads of execution read, outside the commands' own requests: method 7's, a core's packet, the
// execute areas and the tables and entries that they name. Each is read at its full width, and a value that its use
// cannot take is refused with 1004 before the graph runs.
#include "tests/skel/skel_fixture.h"

namespace vrek::testing::host::road_widths {
namespace {

constexpr uint64_t kHighWord = uint64_t{1} << 32;
constexpr uint32_t kRefused = VREK_COMMON_ERROR_INVALID_ARGUMENT;

using namespace area_places;

bool ran(const Execution& execution) { return copyOf(execution.output<uint8_t>()) != ByteVector(4); }

std::vector<uint64_t> methodWords(const Areas& areas, uint64_t handOff = 0) {
  const auto [inputs, inouts, outputs] = areas;
  return {0, inputs.address, inputs.size, inouts.address, inouts.size, outputs.address, outputs.size, handOff, 100};
}

void add(std::span<uint8_t> area, size_t offset, uint64_t added) {
  setField(area, offset, fieldAt(area, offset) + added);
}

class RoadWidths : public SkelTest {
 protected:
  void SetUp() override { ASSERT_EQ(loadAdder(), 0u); }
};

TEST_F(RoadWidths, MethodSevenTakesEachWordAtItsFullWidth) {
  const struct {
    size_t word;
    uint64_t value;  // added to the good one, or in its place where that is 0
  } kCases[] = {
      {1, kHighWord}, {1, uint64_t{1} << 63}, {2, kHighWord},     {3, kHighWord}, {5, kHighWord},
      {7, 2},         {7, kHighWord},         {7, kHighWord + 1}, {8, kHighWord},  // a priority of 100 + 2^32
  };
  for (const auto& [word, value] : kCases) {
    const Execution execution = prepare();
    std::vector<uint64_t> words = methodWords(execution.areas());
    words[word] += value;
    EXPECT_EQ(executeDmaHandles(words), kRefused) << word << ": " << words[word];
    EXPECT_FALSE(ran(execution)) << word << ": " << words[word];
  }
  const Execution execution = prepare();
  EXPECT_EQ(executeDmaHandles(methodWords(execution.areas())), 0u);
  EXPECT_TRUE(ran(execution));
}

// A host that is told of a failure may try again, and must not run the graph twice.
TEST_F(RoadWidths, AHandOffWithNoPollingThreadRunsNothing) {
  const Execution execution = prepare();
  EXPECT_EQ(executeDmaHandles(methodWords(execution.areas(), /*handOff=*/1)), ZEMBA_STATUS_FAILED);
  EXPECT_FALSE(ran(execution));
  {
    Polling polling;
    EXPECT_EQ(executeDmaHandles(methodWords(execution.areas(), 1)), 0u);
    EXPECT_TRUE(ran(execution));
  }
  const Execution after = prepare();
  EXPECT_EQ(executeDmaHandles(methodWords(after.areas(), 1)), ZEMBA_STATUS_FAILED);
  EXPECT_FALSE(ran(after));
}

TEST_F(RoadWidths, EveryRoadTakesTheExecuteAreasCellsAtTheirFullWidth) {
  const EveryRoad every;
  const auto roads = every.roads();
  const auto inputs = &Execution::inputsArea;
  const auto outputs = &Execution::outputsArea;
  const struct {
    std::span<uint8_t> (Execution::*area)() const;
    size_t offset;
    uint64_t added;
  } kCases[] = {
      {inputs, kInputRecord + kAddress, kHighWord}, {outputs, kOutputRecord + kAddress, kHighWord},
      {inputs, kInputRecord + kRank, kHighWord},    {outputs, kOutputRecord + kRank, kHighWord},
      {inputs, kTimeout, kHighWord + 5000},         {inputs, kTimeout, kHighWord},
      {inputs, kRecordFormat, kHighWord},  // 1 + 2^32
  };
  for (const auto& road : roads) {
    for (const auto& [area, offset, added] : kCases) {
      const Execution execution = prepare();
      add((execution.*area)(), offset, added);
      EXPECT_EQ(road(execution.areas()), kRefused) << "road " << &road - roads.data() << ", offset " << offset;
      EXPECT_FALSE(ran(execution)) << "road " << &road - roads.data() << ", offset " << offset;
    }
    const Execution execution = prepare();
    EXPECT_EQ(road(execution.areas()), 0u) << &road - roads.data();
    EXPECT_TRUE(ran(execution));
  }
}

TEST_F(RoadWidths, ACoresPacketIsReadAtItsFullWidth) {
  MultiCoreQueue core;
  // The packet of one core: its count, the job id, the three areas' addresses and sizes, and the execute flag.
  const struct {
    size_t word;
    uint64_t value;  // in place of the good one, or added to it where the word is an address
    bool replaces;
  } kCases[] = {
      {2, kHighWord, false}, {4, kHighWord, false},    {6, kHighWord, false},
      {8, 0x101, true},      {8, kHighWord + 1, true}, {8, 2, true},
  };
  for (const auto& [word, value, replaces] : kCases) {
    const Execution execution = prepare();
    ByteString packet = MultiCoreQueue::packet({execution.areas()});
    setField<uint64_t>(packet, 8 * word, replaces ? value : fieldAt(packet, 8 * word) + value);
    EXPECT_EQ(core.send(packet), kRefused) << word << ": " << value;
    EXPECT_FALSE(ran(execution)) << word << ": " << value;
  }
  // A job id that its 32 bits cannot hold is answered by the low word, which is all that the reply has room for.
  const Execution execution = prepare();
  ByteString packet = MultiCoreQueue::packet({execution.areas()});
  setField<uint64_t>(packet, 8, kHighWord + 1);
  core.post(packet);
  const std::optional<Reply> reply = core.nextReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 1u);
  EXPECT_EQ(reply->status, kRefused);
  EXPECT_FALSE(ran(execution));
}

TEST_F(RoadWidths, ALaterCoreTakesItsAddressTableAtItsFullWidth) {
  const Execution execution = prepare();
  const MappedBuffer data(ByteVector(4, 50));
  const std::span usual = execution.inputsArea();
  const auto areasWith = [&](const MappedBuffer& table, uint64_t tableAdded) {
    ByteString area = ByteString().append(usual.first(kInputCount)).u64({0, table.address() + tableAdded});
    return MappedBuffer(area.append(usual.subspan(kInputCount)));
  };
  const auto runCoreTwo = [&](const MappedBuffer& inputs) {
    setField<uint64_t>(inputs.bytes(), /*core count*/ 0, 3);
    Areas areas = execution.areas();
    areas.inputs = inputs.area();
    return MultiCoreQueue(2).send(MultiCoreQueue::packet({areas, areas, areas}));
  };
  const MappedBuffer table(ByteString().u64({data.address()}));
  const MappedBuffer farTable(ByteString().u64({data.address() + kHighWord}));
  EXPECT_EQ(runCoreTwo(areasWith(table, kHighWord)), kRefused);
  EXPECT_EQ(runCoreTwo(areasWith(farTable, 0)), kRefused);
  EXPECT_FALSE(ran(execution));
  EXPECT_EQ(runCoreTwo(areasWith(table, 0)), 0u);
  EXPECT_EQ(execution.output<uint8_t>()[0], 57);
}

TEST_F(RoadWidths, AReservedTensorsEntryIsReadAtItsFullWidth) {
  const ByteVector metadata = metadataOf(1);
  ASSERT_EQ((ContextRequest{.contextId = 2, .metadata = metadata, .graphs = {{1, addsSeven_}}}.load()), 0u);
  // The entry of the input, after the core count and the count of entries: its count of offsets, size, descriptor,
  // base address, map operation, and the offset of core 0.
  constexpr size_t kEntry = 16;
  for (const size_t cell : {kEntry, kEntry + 16, kEntry + 32}) {
    const Execution execution = prepare({.contextId = 2, .reservedTensors = true});
    const sim::WindowUse unmapped = sim::window_use();
    add(execution.inputsArea(), cell, kHighWord);
    EXPECT_EQ(execution.execute(), kRefused) << cell;
    EXPECT_FALSE(ran(execution)) << cell;
    EXPECT_EQ(sim::window_use(), unmapped);
  }
  const Execution execution = prepare({.contextId = 2, .reservedTensors = true});
  EXPECT_EQ(execution.execute(), 0u) << log_.text();
  EXPECT_TRUE(ran(execution));
  EXPECT_EQ(freeContext(2, {1}), 0u);
}

TEST_F(RoadWidths, AnAuxiliaryGraphsSizesAreLengths) {
  const MappedBuffer blob(addsSeven_);
  const MappedBuffer input(ByteVector{1, 2, 3, 4});
  const MappedBuffer output(4);
  ByteVector response(8);
  ASSERT_EQ(run(Request(FLAT_DATA_TYPE_AUX_GRAPH_DESERIALIZE).cells(blob.size(), blob.address()), {}, response), 0u);
  const uint64_t id = fieldAt(response, 0);
  const auto runWith = [&](const std::vector<uint64_t>& sizes) {
    Request request(FLAT_DATA_TYPE_AUX_GRAPH_EXECUTE);
    return run(request.cells(id, input.address(), 4, output.address(), 4).list(sizes));
  };
  EXPECT_EQ(runWith({4 + kHighWord}), kRefused);
  EXPECT_EQ(runWith({4, UINT64_MAX}), kRefused);
  EXPECT_EQ(copyOf(output.bytes()), ByteVector(4));
  EXPECT_EQ(runWith({}), 0u) << "the graph is not used up by a refusal";
  EXPECT_THAT(copyOf(output.bytes()), ElementsAre(8, 9, 10, 11));
}

TEST_F(RoadWidths, EveryReservationAddressOfAContextIsAnAddress) {
  EXPECT_EQ(freeContext(1, {1}), 0u);
  const SerializedGraph graph = weighted(2, Constants::kNamed);
  const MappedBuffer weights(graph.weights, SharedMemoryOp::Reserve);
  const ByteVector metadata = metadataOf(1);
  const Request good = ContextRequest{.metadata = metadata,
                                      .graphs = {{1, graph.graph, {weights.area()}}},
                                      .sharedWeightsCount = 1,
                                      .reservedSharedWeights = &weights}
                           .serialize();
  // The list of the shared weights' addresses: a count of 1, and the address.
  size_t list = 8;
  while (!(fieldAt(good, list) == 1 && fieldAt(good, list + 8) == weights.address())) list += 8;
  for (const uint64_t second : {weights.address() + kHighWord, UINT64_MAX}) {
    ByteVector request(good.begin(), good.end());
    setField<uint64_t>(request, list, 2);
    const ByteString cell = ByteString().u64({second});
    request.insert(request.begin() + static_cast<ptrdiff_t>(list + 16), cell.begin(), cell.end());
    ByteVector profile = loadProfile();
    EXPECT_EQ(run(request, profile), kRefused) << second;
    EXPECT_EQ(amountAdded(), -int64_t{VREK_GRAPH_ERROR_GRAPH_DOES_NOT_EXIST});
  }
  ByteVector profile = loadProfile();
  ASSERT_EQ(run(good, profile), 0u) << log_.text();
  EXPECT_EQ(prepare({.outputs = {kShape, kShape}}).execute(), 0u);
}

}  // namespace
}  // namespace vrek::testing::host::road_widths
